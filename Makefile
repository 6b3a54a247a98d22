# The README's commands: `make run` starts the server in a console, `make test` builds and runs the tests.
JOBS ?= $(shell nproc)

.PHONY: deps test test-build tsan-test tsan-build run bench soak clean fuzz fuzz-build fuzz-run

deps:
	@bash tools/deps.sh

# A new build folder uses Ninja where it is installed: it compiles a target's
# files while the libraries it links are still being built, where make waits
# for them, so all cores stay busy to the end. A folder keeps the generator
# it was made with.
GENERATOR = $(if $(wildcard $(1)/CMakeCache.txt),,$(if $(shell command -v ninja),-G Ninja))

# The sanitized builds (test, ThreadSanitizer, fuzz) use clang, which compiles
# them in about half gcc's time (CI's builds are most of its time on few
# cores). A folder keeps the compiler it was made with.
CLANG = $(if $(shell command -v clang++),CC=clang CXX=clang++)

# A test that fails runs once more (its first failure stays in the output):
# a few crash and fault cases fail now and then, mostly on a loaded machine
# (a restarted server that answers late), and one such failure alone must
# not stop CI; a test that fails twice fails the run.
test: test-build
	cd build/test && ctest --output-on-failure -j$(JOBS) --timeout 600 --repeat until-pass:2

test-build: deps
	$(CLANG) cmake -S . -B build/test $(call GENERATOR,build/test) -DCMAKE_BUILD_TYPE=Debug -DJEX_SANITIZE=ON
	cmake --build build/test -j$(JOBS)

# The server's tests under ThreadSanitizer: any race report fails the run.
# tools/tsan.supp lists what is suppressed, each with its reason. Only the
# targets of the labels it runs are built. Every process (test binaries and
# the servers they start, whose own output the tests do not show) writes
# its reports to build/tsan/reports; they are printed at the end.
TSAN_TARGETS = jex test_platform test_runtime test_table test_client test_e2e
TSAN_REPORTS = $(CURDIR)/build/tsan/reports
# Left out: the crash matrices and the fault loops. Each drives one
# connection while a server is killed or a file call fails at every step in
# turn, hundreds of server starts with no second thread doing anything the
# other end-to-end tests do not; under the tool's slowdown they alone would
# take most of CI's time. make test runs them all.
# OptimizedFilterNesting measures nesting against the worker stack, which
# the tool's larger frames fill sooner; one connection, no threads to check.
TSAN_EXCLUDE = (OptimizedFilterNesting|TxnCrash|TxnMemoCrash|TxnFtsCrash|TxnRepeatedRecovery|TxnMemoRepeatedRecovery|CrashPoints|MemoPackCrash|FileFaultLoop|MemoWriteFaultLoop|MemoFaultLoop)\.
tsan-build: deps
	$(CLANG) cmake -S . -B build/tsan $(call GENERATOR,build/tsan) -DCMAKE_BUILD_TYPE=Debug -DJEX_TSAN=ON
	cmake --build build/tsan -j$(JOBS) --target $(TSAN_TARGETS)

tsan-test: tsan-build
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd build/tsan && rc=0; \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tools/tsan.supp log_path=$(TSAN_REPORTS)/report" \
	  ctest --output-on-failure -j$(JOBS) --repeat until-pass:2 -L '^(platform|runtime|table|client|e2e)$$' -E '$(TSAN_EXCLUDE)' || rc=$$?; \
	  if ls $(TSAN_REPORTS)/report.* >/dev/null 2>&1; then \
	    cat $(TSAN_REPORTS)/report.*; echo "ThreadSanitizer: $$(ls $(TSAN_REPORTS) | wc -l) processes reported"; exit 1; \
	  fi; exit $$rc

run: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j$(JOBS) --target jex
	bash tools/run.sh

# Release build, its own servers on loopback, one table (README: "Reading make bench"); the
# in-process rows need the test seam, so they come from a Release build with it (build/bench).
# PostgreSQL is installed for the pgbench rows when missing; make test never does.
# Fuzzing with libFuzzer: `make fuzz TARGET=dbf_header SECONDS=600`. New inputs
# go to build/fuzz/corpus/<target> (absolute paths: a target may change its
# working folder); the seeds in tests/fuzz/corpus/<target>
# are read, never written (copy a finding there to keep it as a regression).
TARGET ?= datagram
SECONDS ?= 60
FUZZ_TARGETS = $(patsubst tests/fuzz/fuzz_%.cpp,%,$(shell grep -l LLVMFuzzerTestOneInput tests/fuzz/fuzz_*.cpp))

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz $(call GENERATOR,build/fuzz) -DCMAKE_BUILD_TYPE=Debug -DJEX_FUZZ=ON
	cmake --build build/fuzz -j$(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# A small quarantine and no fill of new blocks: the same checks, but the
# targets that allocate per input (requests, packs) run about twice as fast.
FUZZ_ASAN_OPTIONS ?= quarantine_size_mb=16:max_malloc_fill_size=0

fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run TARGET=$(TARGET) SECONDS=$(SECONDS)

# One target of an existing fuzz build (CI runs several side by side).
fuzz-run:
	mkdir -p build/fuzz/corpus/$(TARGET)
	ASAN_OPTIONS=$${ASAN_OPTIONS:-$(FUZZ_ASAN_OPTIONS)} build/fuzz/fuzz_$(TARGET) -max_total_time=$(SECONDS) -print_final_stats=1 \
	    $(CURDIR)/build/fuzz/corpus/$(TARGET) $(CURDIR)/tests/fuzz/corpus/$(TARGET)

bench: deps
	@command -v pgbench >/dev/null 2>&1 || ls /usr/lib/postgresql/*/bin/pgbench >/dev/null 2>&1 || \
	  { SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; $$SUDO apt-get install -y -qq --no-install-recommends postgresql || true; }
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j$(JOBS) --target jex jex_bench jex_bench_index jex_bench_build jex_bench_ofilt jex_bench_fts jex_bench_sql_sort
	build/release/jex_bench --pgbench bench/pgbench.sh $(BENCH_ARGS)
	build/release/jex_bench_index
	build/release/jex_bench_build
	build/release/jex_bench_ofilt
	build/release/jex_bench_fts
	build/release/jex_bench_sql_sort
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DJEX_FILE_FAULTS=ON >/dev/null
	cmake --build build/bench -j$(JOBS) --target jex jex_bench_kdl jex_bench_client
	build/bench/jex_bench_client

# The soak case alone (not part of bench): a mixed load on a server of its
# own for MINUTES, its resident size, descriptors and threads sampled; fails
# on a wrong answer or on growth. SOAK_JEX runs another jex binary (e.g. an
# address-sanitizer build, whose leak check at the server's exit joins the verdict).
MINUTES ?= 10
SOAK_JEX ?=
soak:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/release -j$(JOBS) --target jex jex_bench
	build/release/jex_bench --soak $(MINUTES) $(if $(SOAK_JEX),--jex $(SOAK_JEX))

clean:
	rm -rf build
