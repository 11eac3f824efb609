# make run   - install what is missing, build Quill and start it
# make test  - install what is missing, build everything and run every test (and each fuzz
#              target for 30 s)
# make fuzz  - run each fuzz target for FUZZ_SECONDS (default 300) in the clang fuzz build
# make install - build Quill and install it into PREFIX (default ~/.local/lib/quill), one folder
#              of its own that updates replace (uninstall: delete the folder)
# make release MINISIGN_KEY=... - the updater's archive of the install folder, its signature and
#              the update manifest, in RELEASE_DIR (default build/release)
# make deb   - the Debian package of the install folder (/opt/quill, for all users), in DEB_DIR
SHELL := /bin/bash
QUILL_DEPS_DIR ?= /var/cache/quill-deps
BUILD ?= build
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 300
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local/lib/quill
RELEASE_DIR ?= $(BUILD)/release
DEB_DIR ?= $(BUILD)/deb
export QUILL_DEPS_DIR
export CCACHE_DIR ?= $(QUILL_DEPS_DIR)/ccache
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 5G
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps configure build run test bench fuzz fuzz-build clean install-build install release deb

deps:
	bash scripts/setup-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DQUILL_DEPS_DIR=$(QUILL_DEPS_DIR) -DQUILL_TEST_SWITCHES=ON >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target quill
	bash scripts/install-desktop-entry $(abspath $(BUILD))/quill
	$(BUILD)/quill

# What an install folder holds: the program, its desktop half and the licence files.
install-build: configure
	cmake --build $(BUILD) -j $(JOBS) --target quill quill_install_files

install: install-build
	bash scripts/install $(BUILD) $(PREFIX)

release: install-build
	bash scripts/release --build $(BUILD) --out $(RELEASE_DIR) --key "$(MINISIGN_KEY)" \
	  $(if $(RELEASE_NOTES),--notes "$(RELEASE_NOTES)")

deb: install-build
	bash scripts/package-deb --build $(BUILD) --out $(DEB_DIR)

test: build fuzz-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900
	bash scripts/run-fuzz $(FUZZ_BUILD) 30

# A separate, small clang build: only the fuzz targets and the sources they need.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQUILL_FUZZ=ON -DQUILL_DEPS_DIR=$(QUILL_DEPS_DIR) \
	  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	bash scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	bash scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
