#!/usr/bin/env bash
# Builds everything and runs every test: once in the release build (both
# processor variants), with the C library's allocator and again with the
# process heap (NORVEX_TEST_ALLOC), once more with AddressSanitizer and
# UndefinedBehaviorSanitizer (SSE4.1 variant, C library's allocator). The
# cross-checks against Erlang's ASN.1 codec, which mostly time the Erlang
# compiler, run in the first release pass only.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVEX_WERROR=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" -LE known-failure
NORVEX_TEST_ALLOC=tvk ctest --test-dir build --output-on-failure -j "$jobs" -LE 'known-failure|tools'

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENABLE_ASAN_UBSAN=ON \
    -DNORVEX_ISAS=sse4_1 -DNORVEX_BUILD_BENCH=OFF -DNORVEX_WERROR=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -E 'erlang'
