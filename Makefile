# The README's commands: `make run` starts the server in a console, `make test` builds and runs the tests.
JOBS ?= $(shell nproc)

.PHONY: deps test run bench clean

deps:
	@bash tools/deps.sh

test: deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DJEX_SANITIZE=ON
	cmake --build build/test -j$(JOBS)
	cd build/test && ctest --output-on-failure -j$(JOBS) --timeout 600

run: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j$(JOBS) --target jex
	bash tools/run.sh

bench: deps
	@echo "no benchmarks yet"

clean:
	rm -rf build
