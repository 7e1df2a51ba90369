# Single entry point. `make test` configures, builds and runs every test (g++, RelWithDebInfo),
# runs them again under AddressSanitizer + UndefinedBehaviorSanitizer (clang, Debug) and the
# threaded tests under ThreadSanitizer (g++, Release with -g for the traces' lines), gives each
# libFuzzer target a short smoke run (clang RelWithDebInfo), and compiles the library and the
# tools in the remaining build types of both compilers, so that a warning in any build type of
# either compiler fails the run.
# Tests labelled "scenario" (whole deployments: the fleet, the browser, long gateway runs) run
# only in the plain run; the sanitizer runs leave them out.
# `make demo` builds the library and the tools only (no tests, no GoogleTest) and runs the demo.
# `make demo`, `make demo-gateway` and the test targets first run tools/install-deps.sh, which
# installs the Debian packages they need when run as root, and otherwise names them and fails:
# no test group is ever left out because a tool is missing.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
CTEST_FLAGS ?= --output-on-failure -j $(JOBS) --timeout 300
# Warnings are errors in every target here (CMake's own default leaves them warnings).
CONFIG = $(CMAKE) -S . -DORVIX_WERROR=ON
GCC = -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++
CLANG = -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# Build types that no test run covers: the library and the tools built, not run (the tests are
# compiled by the three runs above: g++ RelWithDebInfo and Release, clang Debug). The fuzz
# build is clang RelWithDebInfo.
COMPILE_ONLY = build-gcc-debug build-clang-release
build-gcc-debug_FLAGS = $(GCC) -DCMAKE_BUILD_TYPE=Debug -DORVIX_BUILD_TESTS=OFF
build-clang-release_FLAGS = $(CLANG) -DCMAKE_BUILD_TYPE=Release -DORVIX_BUILD_TESTS=OFF

.PHONY: build-demo all build test test-plain test-asan test-tsan test-fuzz test-compile demo demo-gateway soak-gateway fleet fleet-short bench commands-doc dissector-codes clean deps-test deps-demo deps-demo-gateway

all: build

build:
	$(CONFIG) -B build $(GCC) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	$(CMAKE) --build build -j $(JOBS)

deps-test deps-demo deps-demo-gateway: deps-%:
	bash tools/install-deps.sh $*

test: test-plain test-asan test-tsan test-fuzz test-compile

# The fleet's short form (label "fleet") is part of it; `make fleet-short` runs it alone.
test-plain: deps-test build
	cd build && ctest $(CTEST_FLAGS)

test-asan: deps-test
	$(CONFIG) -B build-asan $(CLANG) -DCMAKE_BUILD_TYPE=Debug -DORVIX_SANITIZE=address,undefined
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS) -LE scenario

test-tsan: deps-test
	$(CONFIG) -B build-tsan $(GCC) -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g \
	  -DORVIX_SANITIZE=thread
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest $(CTEST_FLAGS) -L threaded -LE scenario

# clang with its libFuzzer runtime (Debian: clang, libclang-rt-dev); docs/FUZZING.md.
test-fuzz: deps-test
	$(CONFIG) -B build-fuzz $(CLANG) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIX_BUILD_FUZZ=ON \
	  -DORVIX_BUILD_TESTS=OFF
	$(CMAKE) --build build-fuzz -j $(JOBS)
	cd build-fuzz && ctest $(CTEST_FLAGS) -L fuzz

test-compile: $(addprefix compile-,$(COMPILE_ONLY))

compile-%: deps-test
	$(CONFIG) -B $* $($*_FLAGS)
	$(CMAKE) --build $* -j $(JOBS)

demo: deps-demo build-demo
	bash tools/demo.sh build-demo

# The library and the tools, no tests (no GoogleTest): the build both demos run from.
build-demo:
	$(CONFIG) -B build-demo $(GCC) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIX_BUILD_TESTS=OFF
	$(CMAKE) --build build-demo -j $(JOBS)

# The MQTT gateway with a broker and simulated devices (mosquitto, mosquitto-clients and
# libmosquitto-dev, which tools/install-deps.sh installs).
demo-gateway: deps-demo-gateway build-demo
	bash tools/gateway/demo.sh build-demo

# The gateway's soak: an hour, a thousand devices, three broker restarts, one gateway kill -9;
# it prints progress every minute and the table at the end (docs/GATEWAY.md). SOAK_* override.
SOAK_SECONDS ?= 3600
SOAK_DEVICES ?= 1000
soak-gateway: build
	ORVIX_SOAK_SECONDS=$(SOAK_SECONDS) ORVIX_SOAK_DEVICES=$(SOAK_DEVICES) ORVIX_SOAK_HEARTBEAT_MS=2000 \
	  ORVIX_SOAK_RECORD_MS=5000 ORVIX_SOAK_COMMANDS_PER_S=20 ORVIX_SOAK_BROKER_RESTARTS=3 \
	  ORVIX_SOAK_KILL_GATEWAY=1 ORVIX_SOAK_REPORT_CONNECTIONS=8 ORVIX_SOAK_MIN_HEARTBEATS=0 \
	  build/tests/gateway_soak_scenario

# The fleet scenario's long form (tests/fleet/, docs/SCALING.md): three broker nodes, the
# balancer, four gateways and FLEET_DEVICES simulated devices for FLEET_SECONDS, with a gateway
# and a broker node killed on the way (needs nats-server, haproxy). Logs stay in build/fleet/.
# About four threads per device (simulator and gateway): 10 000 devices need kernel.pid_max
# above 32768 (deploy/sysctl/90-orvix-fleet.conf sets it).
FLEET_DEVICES ?= 10000
FLEET_SECONDS ?= 1800
fleet-short: deps-test build
	cd build && ctest $(CTEST_FLAGS) -L fleet

fleet: build
	python3 tests/fleet/fleet.py --build build --devices $(FLEET_DEVICES) \
	  --seconds $(FLEET_SECONDS) --work build/fleet/run-$(FLEET_DEVICES)-$(FLEET_SECONDS)

bench:
	$(CONFIG) -B build-bench -DCMAKE_BUILD_TYPE=Release -DORVIX_BUILD_BENCH=ON -DORVIX_BUILD_TESTS=OFF
	$(CMAKE) --build build-bench -j $(JOBS)
	bash bench/run.sh build-bench

# Rewrites docs/COMMANDS.md from the converters (the test tools.commands_doc checks it is current).
commands-doc: build
	$(CMAKE) --build build --target commands-doc

# Rewrites the dissector's command names from the library's catalogue (catalogue_front_ends_test
# checks them).
dissector-codes: build
	$(CMAKE) --build build --target dissector-codes

clean:
	rm -rf build build-asan build-tsan build-bench build-demo build-fuzz $(COMPILE_ONLY)
