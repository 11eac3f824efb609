# make run   - install what is missing, build Quill and start it
# make test  - install what is missing, build everything and run every test
SHELL := /bin/bash
QUILL_DEPS_DIR ?= /var/cache/quill-deps
BUILD ?= build
JOBS ?= $(shell nproc)
export QUILL_DEPS_DIR
export CCACHE_DIR ?= $(QUILL_DEPS_DIR)/ccache
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_MAXSIZE ?= 5G
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: deps configure build run test bench clean

deps:
	bash scripts/setup-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DQUILL_DEPS_DIR=$(QUILL_DEPS_DIR) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target quill
	bash scripts/install-desktop-entry $(abspath $(BUILD))/quill
	$(BUILD)/quill

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

bench: build
	bash scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD)
