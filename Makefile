# Front door of the build. `make test` is what CI runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

# Debian packages the build, the tests and the tools need.
PACKAGES = cmake g++ make pkg-config openssl curl \
           libssl-dev libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev \
           libcpp-httplib-dev libspdlog-dev gdb chromium chromium-driver wrk

.PHONY: all deps build build-asan build-tsan test test-normal test-asan test-tsan bench clean run soak

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; elif command -v sudo >/dev/null; then SUDO=sudo; \
	  else echo "need root or sudo to install: $$missing" >&2; exit 1; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi

build:
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(ASAN_BUILD) -DKX_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

build-tsan:
	cmake -S . -B $(TSAN_BUILD) -DKX_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no-asan

# Only the tests labelled "concurrency" run under ThreadSanitizer.
test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L concurrency

test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-tsan

# The long loss soak: 8 writer processes x 8 threads for 60 s, the monitor
# SIGKILLed every 5 s; prints lines lost, repeated and torn.
soak: build
	KX_LOSS_SOAK=1 $(BUILD)/bin/loss_test --gtest_filter=LossTest.Soak

bench: deps build
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# The demo: a host serving the plug-in on 127.0.0.1:8080 with a demo state in .run/.
run: deps
	$(MAKE) build
	BUILD=$(BUILD) ./scripts/run-demo.sh

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)
