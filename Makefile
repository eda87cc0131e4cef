# make test   set up the environment if needed, build every variant, run all tests
# make shell  an interactive shell inside the build environment
.PHONY: test shell
test:
	bash scripts/test
shell:
	bash scripts/devenv shell
