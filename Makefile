# make demo   the module protecting a small site against a scripted attack
#             (make demo KEEP=1: then keep it running for requests by hand)
# make test   set up the environment if needed, build every variant, run all tests
# make bench  time watched calls with and without the module, side by side
# make soak   100,000 requests on a threaded server: resident size stays flat
# make phpt   PHP 8.2's own tests with and without the module, outcomes compared
# make shell  an interactive shell inside the build environment
.PHONY: demo test bench soak phpt shell
demo:
	bash scripts/demo $(if $(KEEP),--keep)
test:
	bash scripts/test
bench:
	bash scripts/bench
soak:
	bash scripts/soak
phpt:
	bash scripts/phpt
shell:
	bash scripts/devenv shell
