# Quick start:  make test   (installs missing packages when run as root, builds, runs the tests)
#               make demo   (runs the system)

JOBS ?= $(shell nproc)
# Most tests wait on real processes, browsers, namespaces and timers more than they compute:
# twice as many at once as there are cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD ?= build
SANITIZE_BUILD ?= build-sanitize
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
FUZZ_TARGETS = sni_parser client_hello_records quic_initial http_host_parser outbound_data property_list native_messaging \
  block_page_router wire_reply account_urls script_recogniser websocket_frames
CMAKE_FLAGS ?=

SOURCES = $(shell git ls-files '*.cpp' '*.hpp' 2>/dev/null)

ROOT ?=

# Ninja for a fresh build folder; one that exists keeps the generator it was made with.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

.PHONY: all deps configure build test test-sanitize fuzz bench demo install uninstall format \
  format-check clean

all: build

deps:
	@tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) $(call generator,$(BUILD)) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# ctest, then each skipped test with the reason it gave.
test: build
	tools/run-tests.sh $(BUILD) --output-on-failure -j$(TEST_JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer, in a build of
# their own with clang, which compiles them at -O0 in half the time g++ takes; benchmarks are
# left out of it.
test-sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) $(call generator,$(SANITIZE_BUILD)) -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON -DZORV_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(SANITIZE_BUILD) -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  tools/run-tests.sh $(SANITIZE_BUILD) --output-on-failure -j$(TEST_JOBS)

# The parsers, the filter's outbound path, the native-messaging host's input, the block page
# router and the daemon's replies under libFuzzer (clang, AddressSanitizer),
# each for FUZZ_SECONDS, starting from the seeds in fuzz/seeds; the corpus it grows stays
# in the fuzz build.
fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) $(call generator,$(FUZZ_BUILD)) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZORV_FUZZ=ON -DZORV_BUILD_TESTS=OFF -DZORV_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz-targets
	set -e; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  if ! $(FUZZ_BUILD)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=4096 -timeout=10 \
	      -rss_limit_mb=2048 -artifact_prefix=$(FUZZ_BUILD)/fuzz_$$t- \
	      $(FUZZ_BUILD)/corpus/$$t fuzz/seeds/$$t > $(FUZZ_BUILD)/fuzz_$$t.log 2>&1; then \
	    tail -60 $(FUZZ_BUILD)/fuzz_$$t.log; exit 1; \
	  fi; \
	  tail -2 $(FUZZ_BUILD)/fuzz_$$t.log; \
	done

bench: build
	@for b in $(BUILD)/bin/Zorv*Bench; do echo "== $$b"; $$b || exit 1; done

demo: build
	@tools/demo.sh $(BUILD)/bin

# As root: the application bundle with zorvctl, the daemon, the agent, the filter and the
# native-messaging host in their fixed places, the daemon and the filter under systemd, the
# agent and the browser manifests for the console user. ROOT=DIR installs into DIR instead,
# recording what would reach systemd, the firewall or the packet queue (the filter is not
# started there). `make uninstall` goes through the
# daemon, which refuses while a lockdown runs.
install: build
	@tools/install.sh install $(BUILD)/bin $(ROOT)

uninstall:
	@tools/install.sh uninstall $(BUILD)/bin $(ROOT)

format:
	clang-format -i $(SOURCES)

format-check:
	clang-format --dry-run -Werror $(SOURCES)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD)
