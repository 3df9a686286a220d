# The two commands a newcomer needs; both set up everything that is missing first.
.PHONY: example test test-all test-ft lint bench bench-instructions sanitize tsan fuzz wheel screenshots clean

FUZZ_SECONDS ?= 20
FUZZ_ASAN ?= 0

example:  ## run the example application (the order pipeline, then the tour)
	@scripts/dev.sh example

test:     ## run the C++ unit tests, then the whole pytest suite on the primary CPython
	@scripts/dev.sh test

test-all: ## run the C++ unit tests, then the whole pytest suite on every CPython >= 3.11 found
	@scripts/dev.sh test-all

test-ft:  ## the whole suite on free-threaded CPython (3.13t built from Debian's source when none is found), PYTHON_GIL=0
	@scripts/dev.sh test-ft

lint:     ## check the style: clang-format (C++), texts in texts.hpp (scripts/check_texts.py), ruff check, ruff format --check, mypy --strict (host, tests, bench, examples)
	@scripts/dev.sh lint

bench:    ## run the benchmarks and print the table of ratios
	@scripts/dev.sh bench

bench-instructions:  ## instructions and heap allocations per run under callgrind, beside the hand-written road (a few minutes)
	@scripts/dev.sh bench-instructions

sanitize: ## the suite under ASan + UBSan, then under PYTHONMALLOC=debug; any report fails
	@scripts/dev.sh sanitize

tsan:     ## a threaded load program (bench/threads.py) on 3.13t and the extension built with ThreadSanitizer; any report fails
	@scripts/dev.sh tsan

fuzz:     ## every fuzzer for FUZZ_SECONDS each (YAML reader, paths, proxies, State, the store's codec); FUZZ_ASAN=1: on the ASan build
	@FUZZ_ASAN=$(FUZZ_ASAN) scripts/dev.sh fuzz-all $(FUZZ_SECONDS)

screenshots:  ## a PNG of each page of norva inspect in docs/screenshots/ (headless Chromium, the example pipeline's store)
	@scripts/dev.sh screenshots

wheel:    ## a wheel with libyaml bundled (build/wheel/dist), checked in a fresh environment
	@scripts/dev.sh wheel

clean:
	rm -rf build .venv .venv-3.*
