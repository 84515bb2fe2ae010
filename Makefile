# The project's commands; see README.md.
comma := ,
# SANITIZE=address,undefined or SANITIZE=thread builds into its own folder.
SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD ?= build
else
BUILD ?= build-$(subst $(comma),-,$(SANITIZE))
CMAKE_FLAGS += -DMAILSUITE_SANITIZE=$(SANITIZE)
endif
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# `make install`: PREFIX (default /usr/local) and DESTDIR as usual.
PREFIX ?= /usr/local
DESTDIR ?=

# FUZZ_SECONDS per libFuzzer target, FUZZ_JOBS targets at once.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
FUZZ_BUILD ?= build-fuzz
# The fuzz build's optimisation: -O0 builds in about half the time (CI's
# smoke), -O2 runs the inputs faster (long runs).
FUZZ_OPT ?= -O2
# `make test` treats warnings as errors (WERROR=OFF to build on
# regardless); a plain configure or `make build` does not.
WERROR ?= ON

.PHONY: all deps deps-build deps-demo configure build test demo bench fuzz install clean

all: build

# The Debian packages each command needs (scripts/deps.sh): the build group
# for building and installing, the demo group (the build's and what the demo
# runs), and everything for the tests, benchmarks and fuzz targets.
deps:
	@bash scripts/deps.sh test
deps-build:
	@bash scripts/deps.sh build
deps-demo:
	@bash scripts/deps.sh demo

$(BUILD)/build.ninja: | deps-build
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

# Builds the libraries and apictl, and the test suite when its packages are
# installed (MAILSUITE_TESTS=AUTO).
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Configures again with the test suite required: a folder that `make build`
# or `make install` configured before the test packages were there builds
# it now.
test: deps
	cmake -S . -B $(BUILD) -G Ninja -DMAILSUITE_TESTS=ON -DMAILSUITE_WERROR=$(WERROR) $(CMAKE_FLAGS)
	@$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

# The demo builds only what it runs: the libraries, apictl and the
# constants unit; `make test` builds everything.
DEMO_TARGETS := api comrt apictl apiconst db

demo: deps-demo
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	bash scripts/demo.sh $(BUILD)

bench: deps
	cmake -S . -B $(BUILD) -G Ninja -DMAILSUITE_BENCH=ON -DMAILSUITE_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target all_benches
	bash scripts/bench.sh $(BUILD)

# Builds only what it installs (the target `installable`), not the tests.
install: deps-build
	@$(MAKE) --no-print-directory configure
	cmake --build $(BUILD) -j $(JOBS) --target installable
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# The libFuzzer targets, built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in their own folder, each run from its seed
# corpus (scripts/fuzz.sh). Warnings do not stop this build: it checks
# inputs, and clang warns about things gcc does not.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DMAILSUITE_FUZZ=ON -DMAILSUITE_WERROR=OFF -DMAILSUITE_FUZZ_OPT=$(FUZZ_OPT)
	cmake --build $(FUZZ_BUILD) --target fuzz_targets -j $(JOBS)
	bash scripts/fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf $(BUILD)
