# make demo   the module protecting a small site against a scripted attack
#             (make demo KEEP=1: then keep it running for requests by hand)
# make test   set up the environment if needed, build every variant, run all tests
# make fuzz   fuzz every parser of what the agent sends, 60 s per target
#             (make fuzz FUZZ_SECONDS=N: N seconds per target)
# make bench  time watched calls and requests with and without the module,
#             side by side
# make soak   100,000 requests on a threaded server and 100,000 on PHP's
#             built-in web server (then agent faults): resident size stays flat
# make valgrind  part of the integration suite with every PHP process under
#             valgrind's memcheck: no memory error, no definite leak
# make phpt   PHP 8.2's own tests with and without the module, outcomes compared
# make scenario-wordpress  a real WordPress site (nginx, PHP-FPM with the JIT,
#             MariaDB) driven through its first day without and with the
#             module: the runs compared, the module's events checked, the
#             front page's cost measured (make test does not run it)
# make deb    the Debian packages php8.4-velkorprotect (Debian 13) and
#             php8.2-velkorprotect (Debian 12), checked by lintian, in
#             build-deb/ (make deb MAINTAINER="Name <address>" names the
#             packager)
# make test-debian12-asan  the whole suite on Debian 12's PHP 8.2 built
#             with the sanitizers (make test runs it without them)
# make shell  an interactive shell inside the build environment
.PHONY: demo test fuzz bench soak valgrind phpt scenario-wordpress deb test-debian12-asan shell
demo:
	bash scripts/demo $(if $(KEEP),--keep)
test:
	bash scripts/test
fuzz:
	bash scripts/fuzz $(if $(FUZZ_SECONDS),--seconds $(FUZZ_SECONDS))
bench:
	bash scripts/bench
soak:
	bash scripts/soak
valgrind:
	bash scripts/valgrind
phpt:
	bash scripts/phpt
scenario-wordpress:
	bash scripts/scenario-wordpress
deb:
	bash scripts/deb $(if $(MAINTAINER),--maintainer "$(MAINTAINER)")
test-debian12-asan:
	bash scripts/devenv run-bookworm env VELKOR_SANITIZE=ON scripts/build-and-test
shell:
	bash scripts/devenv shell
