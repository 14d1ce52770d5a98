# Front door of the build. `make test` is what CI runs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 30
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
# make install: where to, and from which build folder (libraries and tools only).
PREFIX        ?= /usr/local
INSTALL_BUILD ?= build-install
# make package: the Debian packages, built in their own folder.
PACKAGE_BUILD ?= build-package

# Debian packages the build, the tests and the tools need.
PACKAGES = cmake g++ make pkg-config openssl curl \
           libssl-dev libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev \
           libboost-dev libspdlog-dev gdb chromium chromium-driver wrk \
           dpkg-dev
# What make install needs: the compiler and the libraries the shipped programs
# link (no test, benchmark, browser or fleet tools).
INSTALL_PACKAGES = cmake g++ make pkg-config libssl-dev libjsoncpp-dev libboost-dev
# What make package needs besides: manual pages and lintian.
PACKAGE_TOOLS = help2man lintian
# Only for `make fuzz`: clang with its libFuzzer and sanitizer run-times.
FUZZ_PACKAGES = clang libclang-rt-14-dev
# The fleet: rsyslog carries imfile, mmnormalize and mmjsonparse; RELP and
# the OpenSSL network driver come apart.
PACKAGES += rsyslog rsyslog-relp rsyslog-openssl
# The upload test's small HTTP store.
PACKAGES += libcpp-httplib-dev
# The logging benchmark's peers.
PACKAGES += libgoogle-glog-dev

.PHONY: all deps build build-asan build-tsan test test-normal test-asan test-tsan bench clean run install package soak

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

# Only what test-tsan runs: the executables with cases labelled concurrency
# and the programs those run (the target tsan_tests).
build-tsan:
	cmake -S . -B $(TSAN_BUILD) -DKX_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target tsan_tests

test-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -LE no-asan

# Only the test cases labelled "concurrency" run under ThreadSanitizer: the
# ones with threads or processes at work at once (tests/support/KxTest.cmake).
test-tsan: build-tsan
	cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L concurrency

test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan
	$(MAKE) test-tsan

# The long loss soak: 8 writer processes x 8 threads at about 100,000 lines
# a second for 60 s, the monitor killed or stopped at random instants,
# writers killed and held, a series of files; prints lines found, lost (and
# whether the loss lines say it), repeated and torn.
soak: build
	KX_LOSS_SOAK=1 $(BUILD)/bin/loss_test --gtest_filter=LossTest.Soak

bench: deps build
	@for b in $(BUILD)/bin/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# The demo: a host serving the plug-in on 127.0.0.1:8080 with a demo state in .run/.
# Builds only the host, the plug-in and kxverify.
run: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target kxhost KXSafeCheck kxverify
	BUILD=$(BUILD) ./scripts/run-demo.sh

# Libraries, headers, CMake package, pkg-config file, tools, unit and README
# under PREFIX (DESTDIR is honoured), built without tests; the unit's
# sysusers.d and tmpfiles.d entries, and /var/lib/wendrix/KXLogEx.ini unless
# one is there. It prints how to create the service's user.
install:
	$(MAKE) deps PACKAGES="$(INSTALL_PACKAGES)"
	cmake -S . -B $(INSTALL_BUILD) -DKX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_ARGS)
	cmake --build $(INSTALL_BUILD) -j $(JOBS)
	cmake --install $(INSTALL_BUILD)

# The Debian packages kxlogex and kxlogex-dev in $(PACKAGE_BUILD)/, checked by lintian.
package:
	$(MAKE) deps PACKAGES="$(INSTALL_PACKAGES) dpkg-dev $(PACKAGE_TOOLS)"
	cmake -S . -B $(PACKAGE_BUILD) -DKX_BUILD_TESTS=OFF -DKX_HARDEN=ON -DKX_MAN_PAGES=ON -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_INSTALL_PREFIX=/usr -DKX_SYSTEMD_UNIT_DIR=/lib/systemd/system $(CMAKE_ARGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS)
	rm -f $(PACKAGE_BUILD)/*.deb
	cd $(PACKAGE_BUILD) && cpack -G DEB
	lintian --info $(PACKAGE_BUILD)/*.deb

# Each fuzzer of tests/fuzz for FUZZ_SECONDS (default 30); not part of `make test`.
# FUZZ_TARGETS="ini ring" runs only those. Build and findings in $(FUZZ_BUILD)/.
.PHONY: fuzz
fuzz:
	$(MAKE) deps PACKAGES="$(FUZZ_PACKAGES)"
	cmake -S . -B $(FUZZ_BUILD) -DKX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target kx_fuzzers
	./tests/fuzz/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(INSTALL_BUILD) $(PACKAGE_BUILD) $(FUZZ_BUILD)
