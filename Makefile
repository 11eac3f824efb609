# make run   - install what is missing, build Quill and start it
# make test  - install what is missing, build everything and run every test (and each fuzz
#              target for 30 s); TEST_LABELS=REGEX runs only the ctest labels it matches
# make test-debian13, make test-debian12 - make test on a pristine Debian 13 or 12 root made with
#              debootstrap, as a user with sudo, then its Debian package installed, started and
#              removed there (scripts/debian-root)
# make fuzz  - run each fuzz target for FUZZ_SECONDS (default 300) in the clang fuzz build
# make install - build Quill and install it into PREFIX (default ~/.local/lib/quill), one folder
#              of its own that updates replace
# make uninstall - PREFIX's `quill --uninstall`: the folder and its desktop registrations go, the
#              data folder stays (it says what stays and how to remove it)
# make release MINISIGN_KEY=... - the updater's archive of the install folder, its signature and
#              the update manifest, in RELEASE_DIR (default build-release/release)
# make deb   - the Debian package of the install folder (/opt/quill, for all users), in DEB_DIR
# make bench - every benchmark against its baseline of the same run, each figure judged by its
#              guard (bench/guards.json), and the table of them in docs/benchmarks.md; pin the
#              run with BENCH_CORES (a taskset list)
#
# Two build folders: BUILD (build/) is the developer's and the tests' build (make build, run,
# test), compiled less optimised so that it builds faster; RELEASE_BUILD
# (build-release/) is what is installed, released, packaged and benchmarked (make install,
# release, deb, bench), at -O2 -g1.
#
# Run them as yourself: only missing Debian packages need root, and scripts/setup-deps asks sudo
# for those alone. The dependency cache (and ccache's) is QUILL_DEPS_DIR, by default
# ~/.cache/quill-deps ($XDG_CACHE_HOME/quill-deps) for a user and /var/cache/quill-deps for root.
SHELL := /bin/bash
ifeq ($(strip $(QUILL_DEPS_DIR)),)
QUILL_DEPS_DIR := $(shell bash scripts/setup-deps --print-cache-dir)
endif
BUILD ?= build
RELEASE_BUILD ?= build-release
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local/lib/quill
RELEASE_DIR ?= $(RELEASE_BUILD)/release
DEB_DIR ?= $(RELEASE_BUILD)/deb
export QUILL_DEPS_DIR
export CCACHE_DIR ?= $(QUILL_DEPS_DIR)/ccache
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 5G
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

# What is shipped (an install, a release, the Debian package) carries ggml's CPU back end in
# every variant; the tests need only the one this machine loads.
SETUP_DEPS_OPTIONS := $(if $(filter install install-build release deb,$(MAKECMDGOALS)),--all-cpu-variants)

# $(call timed,<phase>,<command>): runs a phase and says how long it took, also when it fails,
# so a slow phase shows in CI's log.
timed = started=$$SECONDS; $(2); status=$$?; echo "make: $(1) took $$((SECONDS - started)) s"; exit $$status
STARTED := $(shell date +%s)

.PHONY: deps configure release-configure build run test bench fuzz fuzz-build clean install-build \
        install uninstall release deb test-debian13 test-debian12

deps:
	bash scripts/setup-deps $(SETUP_DEPS_OPTIONS) --writable $(BUILD) --writable $(FUZZ_BUILD) \
	  --writable $(RELEASE_BUILD)

configure: deps
	$(call timed,configure,cmake -S . -B $(BUILD) -G Ninja -DQUILL_DEPS_DIR=$(QUILL_DEPS_DIR) \
	  -DQUILL_TEST_SWITCHES=ON -DCMAKE_BUILD_TYPE=Develop >/dev/null)

release-configure: deps
	$(call timed,release configure,cmake -S . -B $(RELEASE_BUILD) -G Ninja -DQUILL_DEPS_DIR=$(QUILL_DEPS_DIR) \
	  -DQUILL_TEST_SWITCHES=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null)

build: configure
	$(call timed,build,cmake --build $(BUILD) -j $(JOBS))

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target quill
	bash scripts/install-desktop-entry $(abspath $(BUILD))/quill
	$(BUILD)/quill

# What an install folder holds: the program, its desktop half and the licence files.
install-build: release-configure
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target quill quill_install_files

install: install-build
	bash scripts/install "$(RELEASE_BUILD)" "$(PREFIX)"

uninstall:
	@[ -x "$(PREFIX)/quill" ] && [ -f "$(PREFIX)/install.json" ] \
	  || { echo "make: no Quill installed in $(PREFIX)" >&2; exit 1; }
	"$(PREFIX)/quill" --uninstall

release: install-build
	bash scripts/release --build $(RELEASE_BUILD) --out $(RELEASE_DIR) --key "$(MINISIGN_KEY)" \
	  $(if $(RELEASE_NOTES),--notes "$(RELEASE_NOTES)")

deb: install-build
	bash scripts/package-deb --build $(RELEASE_BUILD) --out $(DEB_DIR)

test: build fuzz-build
	$(call timed,tests,cd $(BUILD) && bash $(CURDIR)/scripts/check-test-leaks ctest --output-on-failure -j $(JOBS) --timeout 900 $(if $(TEST_LABELS),-L '$(TEST_LABELS)'))
	$(call timed,fuzz,bash scripts/run-fuzz $(FUZZ_BUILD) 30)
	@echo "make: make test took $$(( $$(date +%s) - $(STARTED) )) s in all"

# A separate, small clang build: only the fuzz targets and the sources they need, with the
# release's clang (Debian 12's clang-16, Debian 13's clang-19).
fuzz-build: deps
	clang=$$(bash scripts/setup-deps --print-name clang-16) && \
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUILL_FUZZ=ON -DQUILL_DEPS_DIR=$(QUILL_DEPS_DIR) \
	  -DCMAKE_C_COMPILER=$$clang -DCMAKE_CXX_COMPILER=$${clang/clang/clang++} \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(call timed,fuzz build,cmake --build $(FUZZ_BUILD) -j $(JOBS))

# The whole of make test on a pristine Debian 13 or 12 root, as a user with sudo
# (scripts/debian-root; needs root, asked of sudo).
test-debian13:
	bash scripts/debian-root test trixie --package

test-debian12:
	bash scripts/debian-root test bookworm --package

fuzz: fuzz-build
	bash scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: release-configure
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target quill benchmarks quill_webview_world quill_testing
	mkdir -p docs
	bash scripts/run-benchmarks $(RELEASE_BUILD) --doc docs/benchmarks.md

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD)
