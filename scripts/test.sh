#!/usr/bin/env bash
# Builds everything and runs every test, as CI does (.ci/run), in two builds:
#
#   build-ci    release build of both programs, the tools and the benchmarks
#               (built, not run). Tests: the per-variant (kernel) tests of the
#               widest variant the processor runs (AVX2) and the checks of that
#               program, with the C library's allocator and again with the
#               process heap (NORVEX_TEST_ALLOC=tvk); the tool checks (label
#               "tools": code generators, asn1tool, Erlang) once.
#   build-asan  the SSE4.1 variant with AddressSanitizer and
#               UndefinedBehaviorSanitizer: every test of the code built once,
#               the SSE4.1 kernel tests and the checks of norvex-sse4_1, with
#               the C library's allocator and again with the process heap.
#
# Checks labelled "heavy" (every Erlang cross-check, long runs) are left out;
# a developer runs them by hand: ctest --test-dir build -L heavy
#
#   --strict    a check that cannot run for want of a tool or a file fails
#               instead of skipping (NORVEX_TEST_STRICT=1; CI uses it)
#   NORVEX_JOBS parallel jobs (default: the processors this process may use)
#
# Each phase prints its wall-clock and CPU time (user+sys of everything it ran).
set -euo pipefail
cd "$(dirname "$0")/.."

for arg in "$@"; do
    case "$arg" in
    --strict) export NORVEX_TEST_STRICT=1 ;;
    *)
        echo "usage: $0 [--strict]" >&2
        exit 2
        ;;
    esac
done

jobs=${NORVEX_JOBS:-$(nproc)}

# ccache, where it is installed, shares its results between clones in other
# folders: paths under the clone are hashed relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Programs the tests start run without real-time scheduling: tests share the
# machine, and a real-time thread that falls behind would starve the others.
export NORVEX_REALTIME=0

# The release tests run the AVX2 variant where the processor has it.
release_isa=sse4_1
if grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo; then
    release_isa=avx2
fi

phase() {
    local name=$1
    shift
    local TIMEFORMAT="phase $name: %R s wall, %U s user, %S s sys"
    time "$@"
}

# Lists the GoogleTest cases that skipped in the last ctest run of <build>.
skipped() {
    local log=$1/Testing/Temporary/LastTest.log
    [ -f "$log" ] || return 0
    local names
    names=$(grep -oE '^\[  SKIPPED \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+' "$log" | awk '{print $4}' |
        sort -u || true)
    if [ -n "$names" ]; then
        echo "GoogleTest cases skipped ($(echo "$names" | wc -l)):"
        echo "$names" | sed 's/^/    /'
    fi
}

# A failed build stops the run; a failed test pass is reported at the end,
# after the other passes have run.
failed=()
run_tests() {
    local dir=$1
    shift
    local rc=0
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" || rc=$?
    skipped "$dir"
    if [ $rc -ne 0 ]; then
        local names=""
        local list=$dir/Testing/Temporary/LastTestsFailed.log
        if [ -f "$list" ]; then
            names=$(cut -d: -f2- "$list" | tr '\n' ' ')
        fi
        failed+=("$dir (${NORVEX_TEST_ALLOC:-libc} allocator): ${names:-?}")
    fi
    return 0
}

phase configure-release cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNORVEX_WERROR=ON -DNORVEX_TEST_ONCE=OFF -DNORVEX_TEST_ISAS="$release_isa"
phase build-release cmake --build build-ci -j "$jobs"
phase test-release run_tests build-ci -LE heavy
NORVEX_TEST_ALLOC=tvk phase test-release-heap run_tests build-ci -LE 'heavy|tools'

# Line tables (-g1) are all the sanitizers' reports need, at three quarters
# of the compiler time of full debug information.
phase configure-asan cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DENABLE_ASAN_UBSAN=ON -DNORVEX_ISAS=sse4_1 -DNORVEX_BUILD_BENCH=OFF -DNORVEX_WERROR=ON
phase build-asan cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
phase test-asan run_tests build-asan -LE 'heavy|tools'
NORVEX_TEST_ALLOC=tvk phase test-asan-heap run_tests build-asan -LE 'heavy|tools'

if [ ${#failed[@]} -ne 0 ]; then
    printf 'failed test passes: %s\n' "${failed[@]}"
    exit 1
fi
