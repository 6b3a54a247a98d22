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

# Release build, its own servers on loopback, one table (README: "Reading make bench").
# PostgreSQL is installed for the pgbench rows when missing; make test never does.
bench: deps
	@command -v pgbench >/dev/null 2>&1 || ls /usr/lib/postgresql/*/bin/pgbench >/dev/null 2>&1 || \
	  { SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; $$SUDO apt-get install -y -qq --no-install-recommends postgresql || true; }
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j$(JOBS) --target jex jex_bench jex_bench_index
	build/release/jex_bench --pgbench bench/pgbench.sh $(BENCH_ARGS)
	build/release/jex_bench_index

clean:
	rm -rf build
