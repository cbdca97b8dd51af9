# Kestrelvane Varnello — build, test, run.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps test-deps test run bench clean

# What building and running need; the tests and benchmarks need more.
deps:
	scripts/install-deps

test-deps:
	scripts/install-deps --tests

# Tests build under AddressSanitizer and UndefinedBehaviorSanitizer; a finding fails the run.
# The last line counts the tests that were skipped, and says why.
test: test-deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKV_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build/test -j$(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/scripts/ubsan.supp \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	ctest --test-dir build/test --output-on-failure -j$(JOBS) --output-junit report.xml; \
	status=$$?; scripts/skipped-tests build/test/report.xml; exit $$status

run: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build/release -j$(JOBS) --target kestrelvane-varnello
	build/release/app/kestrelvane-varnello

bench: test-deps
	scripts/install-bench-deps build/bench
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build/bench -j$(JOBS)
	scripts/with-desktop scripts/run-benchmarks build/bench

clean:
	rm -rf build
