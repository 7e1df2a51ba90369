# Single entry point. `make test` configures, builds and runs every test, then runs them again
# under AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded tests under ThreadSanitizer.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all build test test-plain test-asan test-tsan demo demo-gateway bench commands-doc clean

all: build

build:
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build -j $(JOBS)

test: test-plain test-asan test-tsan

test-plain: build
	cd build && ctest $(CTEST_FLAGS)

test-asan:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE=address,undefined
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS)

test-tsan:
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIX_SANITIZE=thread
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS) -L threaded

demo: build
	@if [ -x build/tools/orvix-demo.sh ] || [ -f tools/demo.sh ]; then bash tools/demo.sh build; \
	else echo "The demo arrives with the tools; nothing to run yet."; fi

# The MQTT gateway with a broker and simulated devices (needs mosquitto, mosquitto-clients,
# libmosquitto-dev).
demo-gateway: build
	bash tools/gateway/demo.sh build

bench:
	$(CMAKE) -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DORVIX_BUILD_BENCH=ON -DORVIX_BUILD_TESTS=OFF
	$(CMAKE) --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

# Rewrites docs/COMMANDS.md from the converters (the test tools.commands_doc checks it is current).
commands-doc: build
	$(CMAKE) --build build --target commands-doc

clean:
	rm -rf build build-asan build-tsan build-bench
