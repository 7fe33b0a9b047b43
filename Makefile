# The two commands of the README. Each one prepares a fresh Debian 12 machine
# (tools/setup.sh is idempotent), configures and builds, then runs.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test

define prepare
	tools/setup.sh
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)
endef

run:
	$(prepare)
	tools/run-desktop.sh $(BUILD)

test:
	$(prepare)
	tools/run-tests.sh $(BUILD)
