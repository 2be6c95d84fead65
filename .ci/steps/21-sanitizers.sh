#!/usr/bin/env bash
# CI: the library, its unit tests and the reliability suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, and the load test built
# with ThreadSanitizer. Any report fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
JOBS=${JOBS:-$(nproc)}
schema="$PWD/share/loginservice01.sql"

echo "==> AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOGINSERVICE_SCHEMA_FILE="$schema" \
  -DORVADEVICEDB_BUILD_RELIABILITY_TESTS=ON "-DORVADEVICEDB_SANITIZE=address;undefined"
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
LSAN_OPTIONS="suppressions=$PWD/tests/reliability/lsan-suppressions.txt" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "==> ThreadSanitizer: load test"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOGINSERVICE_SCHEMA_FILE="$schema" \
  -DORVADEVICEDB_BUILD_RELIABILITY_TESTS=ON -DORVADEVICEDB_SANITIZE=thread
cmake --build build-tsan -j "$JOBS" --target load_test
# Half the processes of the full load test: under ThreadSanitizer every
# operation takes about ten times as long.
RELIABILITY_LOAD_PROCESSES=8 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan -R '^reliability\.load_test$' --output-on-failure
