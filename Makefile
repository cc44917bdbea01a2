# The two commands of the README, plus developer targets.
#   make demo      set up, install into ./.lib and run the worked analysis of
#                  the vignette; its plots are written under ./demo
#   make test      set up, install into ./.lib and run the test suite
#   make check     R CMD build + R CMD check of the tarball
#   make sanitize  the test suite against an ASan/UBSan build in ./.lib-san
#   make valgrind  a few test files under valgrind memcheck
#   make docs      regenerate NAMESPACE and man/ with roxygen2 (its unoptimised
#                  build objects are removed, so that install rebuilds them)
R      ?= R
RSCRIPT ?= Rscript
LIB    := $(CURDIR)/.lib

.PHONY: all deps install demo test check sanitize bench valgrind docs

all: test

deps:
	@sh tools/deps.sh

install: deps
	@mkdir -p $(LIB)
	MAKEFLAGS=-j4 $(R) CMD INSTALL --no-multiarch -l $(LIB) . > .lib/install.log 2>&1 || { cat .lib/install.log; exit 1; }
	@echo "Velkan installed into $(LIB)"

demo: install
	VELKAN_LIB=$(LIB) $(RSCRIPT) tools/demo.R

test: install
	VELKAN_LIB=$(LIB) $(RSCRIPT) tools/run-tests.R

check: deps
	rm -rf .check && mkdir -p .check
	cd .check && $(R) CMD build .. && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual Velkan_*.tar.gz

docs:
	$(RSCRIPT) -e 'roxygen2::roxygenise()'
	rm -f src/*.o src/*.so

sanitize: deps
	@sh tools/sanitize.sh

# ncvreg and biglasso join the frontier when they install from CRAN into a
# private library under bench/ (never a dependency of the package).
bench: install
	@mkdir -p bench/.rlib
	@$(RSCRIPT) -e 'for (p in c("ncvreg", "biglasso")) if (!nzchar(system.file(package = p, lib.loc = c("bench/.rlib", .libPaths())))) try(install.packages(p, lib = "bench/.rlib", repos = "https://cloud.r-project.org", quiet = TRUE))' || true
	VELKAN_LIB=$(LIB) $(RSCRIPT) bench/frontier.R
	$(RSCRIPT) bench/kernel.R

# One test file under valgrind's memcheck (VALGRIND_TESTS picks others).
VALGRIND_TESTS ?= frame|likelihood|rules
valgrind: install
	VELKAN_LIB=$(LIB) VELKAN_TEST_FILTER='$(VALGRIND_TESTS)' $(R) -d "valgrind --error-exitcode=9 --quiet --suppressions=tools/valgrind.supp" --vanilla --slave -f tools/run-tests.R > .lib/valgrind.log 2>&1; status=$$?; tail -n 20 .lib/valgrind.log; grep -E "ERROR SUMMARY|definitely lost" .lib/valgrind.log; exit $$status
