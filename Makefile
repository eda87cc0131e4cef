# make test   set up the environment if needed, build every variant, run all tests
# make bench  time watched calls with and without the module, side by side
# make shell  an interactive shell inside the build environment
.PHONY: test bench shell
test:
	bash scripts/test
bench:
	bash scripts/bench
shell:
	bash scripts/devenv shell
