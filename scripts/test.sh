#!/usr/bin/env bash
# Builds everything and runs every test, as CI does (.ci/run), in two builds:
#
#   build-ci    release build of both programs, the tools and the benchmarks
#               (built, not run). Tests: the per-variant (kernel) tests of the
#               widest variant the processor runs (AVX2), with the C library's
#               allocator and again with the process heap
#               (NORVEX_TEST_ALLOC=tvk); the tool checks (label "tools": code
#               generators, asn1tool, Erlang) once. The program checks are not
#               built here.
#   build-asan  the SSE4.1 variant with AddressSanitizer and
#               UndefinedBehaviorSanitizer: every test of the code built once,
#               the SSE4.1 kernel tests and the checks of norvex-sse4_1 with
#               the C library's allocator; the tests of the code built once
#               again with the process heap. The program checks built here
#               also run the release program of build-ci (entries
#               enb.avx2.<Suite>, label "other_build"), with the process heap.
#   build-tsan  ThreadSanitizer, only tsan_test (tests/tsan: the tests of the
#               threaded code gathered in one executable, label "tsan": thread
#               pools, job and message lists, timers and the task scheduler,
#               the log writer, PDCP's asynchronous jobs and the bearer sets,
#               the remote API server), run once with the C library's
#               allocator. A report fails its test (status 66); tests/tsan.supp
#               lists the few accepted ones with their reasons. The rest
#               (sample streams, O-RAN receive, the signal-processing kernels,
#               the program checks) is for the full ThreadSanitizer build by
#               hand (README).
#
# Each check runs where it adds something:
#   - a program check starts the program, which takes its allocator from its
#     own command line (the process heap unless the check says otherwise)
#     whatever NORVEX_TEST_ALLOC says: that only chooses the harness's. So the
#     sanitizer pass with the C allocator already runs the sanitized program
#     with its heap, and a second pass would repeat it.
#   - the program checks (tests/enb, the largest test code) are compiled once,
#     in the sanitizer build, and run against both programs: norvex-sse4_1 of
#     that build and the release norvex-avx2 of build-ci. The checks that run
#     base-station logic in the test process run there twice, under the
#     sanitizers with the C allocator and with the process heap.
#   - under the sanitizers, the process heap poisons free blocks and the tail
#     of each block but leaves no red zone between blocks: with it a sanitizer
#     sees less than with the C allocator. What the heap itself changes
#     (alignment, reuse, the allocator's accounting, a block freed by the
#     wrong allocator) shows in the release heap pass. The sanitizer heap pass
#     is therefore kept for the tests of the code built once, which no
#     release pass runs, and for the program checks of the release program;
#     the kernel tests run under the sanitizers with the C allocator and in
#     release with both.
#
# Checks labelled "heavy" (every Erlang cross-check, long runs) are left out;
# a developer runs them by hand: ctest --test-dir build -L heavy
#
#   --strict    a check that cannot run for want of a tool or a file fails
#               instead of skipping (NORVEX_TEST_STRICT=1; CI uses it)
#   NORVEX_JOBS parallel jobs (default: the processors this process may use)
#
# The test passes run half as many tests again as there are jobs: a third of
# their time is spent waiting (programs started and stopped, sockets,
# timers), which the extra tests fill. The suites that must keep up with the
# real clock still get two processors to themselves (NORVEX_TEST_RT_SLOTS).
#
# The release and sanitizer builds compile the test executables as unity
# builds (NORVEX_TEST_UNITY, see tests/unity.cmake; about 40 % less compiler
# time for the tests): a test file whose file-local names meet another's in
# its unit fails there; a developer checks with -DNORVEX_TEST_UNITY=ON.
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
test_jobs=$((jobs + (jobs + 1) / 2))
export NORVEX_TEST_RT_SLOTS=$((test_jobs - jobs + 2))

# ccache, where it is installed, shares its results between clones in other
# folders: paths under the clone are hashed relative to it.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# The test executables precompile GoogleTest and the standard headers (a
# third less compiler time on a cold build); ccache keeps such objects only
# when told that the precompiled header's macros and time stamps may be
# trusted (no source uses __DATE__ or __TIME__).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros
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

# The compiler cache, where ccache is installed and not disabled: a build
# never depends on it (a miss compiles), but a cache kept between runs (its
# folder, CCACHE_DIR or ccache's default, kept by the CI machine; clones in
# the same folder, since the tests' compile lines name it) saves most of the
# two builds. Its counters before and after each build say whether it was
# kept: hits and misses of the build (of every user of the cache meanwhile).
ccache_counters() {
    if ! command -v ccache >/dev/null || [ -n "${CCACHE_DISABLE:-}" ]; then
        echo "- - -"
        return 0
    fi
    ccache --print-stats 2>/dev/null | awk -F'\t' '
        $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
        $1 == "cache_miss" { miss = $2 }
        $1 == "cache_size_kibibyte" { kib = $2 }
        END { printf "%d %d %d\n", hit, miss, kib }' || echo "- - -"
}

# build <phase> <dir> [target...]: the whole build, or only those targets.
build() {
    local name=$1 dir=$2 before after
    shift 2
    local targets=()
    if [ $# -gt 0 ]; then
        targets=(--target "$@")
    fi
    before=$(ccache_counters)
    phase "$name" cmake --build "$dir" -j "$jobs" "${targets[@]}"
    after=$(ccache_counters)
    set -- $before $after
    if [ "$1" = - ] || [ "$4" = - ]; then
        echo "compiler cache: not used"
    else
        echo "compiler cache ($(ccache -k cache_dir 2>/dev/null)): $(($4 - $1)) hits," \
            "$(($5 - $2)) misses in $name; $(($6 / 1024)) MB cached"
    fi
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

# The ten slowest tests of a pass, from ctest's output <out> (wall-clock
# seconds each): where the pass's time goes.
slowest() {
    local out=$1
    [ -f "$out" ] || return 0
    echo "slowest tests of this pass (s):"
    grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: ' "$out" |
        awk '{printf "%9.2f  %s\n", $(NF-1), $4}' | sort -n -r | head -n 10 || true
}

# Prints a compact excerpt of test <name>'s output from ctest log <log>: the
# failure lines (GoogleTest's failure messages, sanitizer reports, crashes,
# time-outs, "error:" lines) and the last lines of the output, in their
# order, at most 40 lines, then ctest's verdict.
excerpt() {
    local log=$1 name=$2
    awk -v name="$name" '
        function keep(i, rank) { if (!(i in pick) || pick[i] > rank) pick[i] = rank }
        /^[0-9]+\/[0-9]+ Testing: / {
            inblock = (substr($0, index($0, " Testing: ") + 10) == name)
            inout = 0
            if (inblock) { found = 1; n = 0; verdict = ""; delete out; delete pick }
            next
        }
        !inblock { next }
        /^<end of output>$/ { inout = 0; after = 1; next }
        inout { out[++n] = $0; next }
        /^Output:$/ { inout = 1; getline; next }
        after && /^Test time|^Test (Passed|Failed)|Timeout|Exception|Child aborted/ {
            verdict = verdict "    " $0 "\n"
        }
        /time elapsed:/ { if (inblock) done = 1; inblock = 0; after = 0 }
        END {
            if (!found) { print "    (no output of this test in " FILENAME ")"; exit }
            # 1: GoogleTest failures (with the message lines under them),
            # sanitizer and crash reports; 2: other error lines.
            for (i = 1; i <= n; i++) {
                l = out[i]
                if (l ~ /: Failure$/) {
                    keep(i, 1)
                    for (j = i + 1; j <= n && j <= i + 6 && out[j] !~ /^\[/; j++) keep(j, 1)
                } else if (l ~ /^\[  FAILED  \] [^ ]+ \(|ERROR: [A-Za-z]+Sanitizer|SUMMARY: |runtime error:|terminate called|Assertion .* failed|Segmentation fault|Aborted|Expected|Which is|Value of|Actual/) {
                    keep(i, 1)
                } else if (l ~ /[Ee]rror:|FATAL|panic/) {
                    keep(i, 2)
                }
            }
            # The last 15 lines always; then rank 1 from the start and at most
            # 8 of rank 2 from the end, up to 40 lines in all.
            budget = 40
            for (i = n; i > n - 15 && i >= 1; i--) { sel[i] = 1; budget-- }
            for (i = 1; i <= n && budget > 0; i++)
                if ((i in pick) && pick[i] == 1 && !(i in sel)) { sel[i] = 1; budget-- }
            for (i = n; i >= 1 && budget > 0 && budget2 < 8; i--)
                if ((i in pick) && pick[i] == 2 && !(i in sel)) { sel[i] = 1; budget--; budget2++ }
            prev = 0
            for (i = 1; i <= n; i++) {
                if (!(i in sel)) continue
                if (i > prev + 1) printf "    ... (%d lines)\n", i - prev - 1
                print "    " out[i]
                prev = i
            }
            printf "%s", verdict
        }' "$log"
}

# A failed build stops the run; a failed test pass is reported at the end,
# after the other passes have run, with an excerpt of each failed test's
# output (the log of the pass is kept: the next pass overwrites ctest's).
failed=()
failed_logs=()
failed_tests=()
failed_verdicts=()
pass_no=0
run_tests() {
    local dir=$1
    shift
    local rc=0
    pass_no=$((pass_no + 1))
    # A long output keeps its beginning and its end (where the failure is).
    local tmp=$dir/Testing/Temporary
    mkdir -p "$tmp"
    ctest --test-dir "$dir" --output-on-failure --test-output-truncation middle \
        -j "$test_jobs" "$@" | tee "$tmp/ctest.pass$pass_no.out" || rc=${PIPESTATUS[0]}
    skipped "$dir"
    slowest "$tmp/ctest.pass$pass_no.out"
    if [ $rc -ne 0 ]; then
        local names=""
        local list=$tmp/LastTestsFailed.log
        if [ -f "$list" ]; then
            names=$(cut -d: -f2- "$list" | tr '\n' ' ')
        fi
        local what="$dir (${NORVEX_TEST_ALLOC:-libc} allocator)"
        failed+=("$what: ${names:-?}")
        local kept=$tmp/LastTest.pass$pass_no.log
        if [ -f "$tmp/LastTest.log" ]; then
            cp "$tmp/LastTest.log" "$kept"
        fi
        local t
        for t in $names; do
            failed_logs+=("$kept")
            failed_tests+=("$what: $t")
            # ctest's verdict line (Failed, ***Timeout, ***Exception: ...).
            failed_verdicts+=("$(grep -F -- ": $t " "$tmp/ctest.pass$pass_no.out" |
                grep -E '^ *[0-9]+/[0-9]+ Test +#' | tail -n 1 | sed 's/^ *//')")
        done
    fi
    return 0
}

# Excerpts of every failed test, then the failed passes: the end of a log
# cut to its last lines still names each failed test and why it failed.
report_failures() {
    local i
    echo
    echo "==== failed tests (${#failed_tests[@]}): excerpts of their output ===="
    for i in "${!failed_tests[@]}"; do
        echo "-- ${failed_tests[$i]}"
        if [ -n "${failed_verdicts[$i]}" ]; then
            echo "   ${failed_verdicts[$i]}"
        fi
        if [ -f "${failed_logs[$i]}" ]; then
            excerpt "${failed_logs[$i]}" "${failed_tests[$i]##*: }"
        else
            echo "    (no ctest log kept)"
        fi
    done
    printf 'failed test passes: %s\n' "${failed[@]}"
}

phase configure-release cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DNORVEX_WERROR=ON -DNORVEX_TEST_ONCE=OFF -DNORVEX_TEST_ISAS="$release_isa" \
    -DNORVEX_TEST_PROGRAMS=OFF -DNORVEX_TEST_PCH=ON -DNORVEX_TEST_UNITY=ON
build build-release build-ci
phase test-release run_tests build-ci -LE 'heavy|program'
NORVEX_TEST_ALLOC=tvk phase test-release-heap run_tests build-ci -LE 'heavy|tools'

# Line tables (-g1) are all the sanitizers' reports need, at three quarters
# of the compiler time of full debug information.
phase configure-asan cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DENABLE_ASAN_UBSAN=ON -DNORVEX_ISAS=sse4_1 -DNORVEX_BUILD_BENCH=OFF -DNORVEX_WERROR=ON \
    -DNORVEX_TEST_PCH=ON -DNORVEX_TEST_UNITY=ON \
    -DNORVEX_TEST_PROGRAM_DIRS="$release_isa=$PWD/build-ci/bin"
build build-asan build-asan
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
phase test-asan run_tests build-asan -LE 'heavy|tools|other_build'
# The tests of the code built once, and the program checks of the release
# program (label "other_build"), with the process heap.
NORVEX_TEST_ALLOC=tvk phase test-asan-heap run_tests build-asan -L 'once|other_build' -LE 'heavy|tools'
unset ASAN_OPTIONS UBSAN_OPTIONS

# The threaded code under ThreadSanitizer: tsan_test and the libraries it
# links only (the entries of the executables not built are left out by the
# label).
phase configure-tsan cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DENABLE_TSAN=ON -DNORVEX_ISAS=sse4_1 -DNORVEX_BUILD_BENCH=OFF -DNORVEX_WERROR=ON \
    -DNORVEX_TEST_PCH=ON
build build-tsan build-tsan tsan_test
phase test-tsan run_tests build-tsan -L tsan -LE 'heavy|tools'

if [ ${#failed[@]} -ne 0 ]; then
    report_failures
    exit 1
fi
