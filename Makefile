# The two commands a newcomer needs; both set up everything that is missing first.
.PHONY: example test lint bench clean

example:  ## run the example application (the order pipeline, then the tour)
	@scripts/dev.sh example

test:     ## run the whole test suite (C++ unit tests, then pytest on every CPython >= 3.11 found)
	@scripts/dev.sh test

lint:     ## check the Python style: ruff check, ruff format --check, mypy --strict (host, tests, bench, examples)
	@scripts/dev.sh lint

bench:    ## run the benchmarks and print the table of ratios
	@scripts/dev.sh bench

clean:
	rm -rf build .venv .venv-3.*
