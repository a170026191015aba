#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer over the tests labelled "thread".
# Usage: scripts/test.sh [release|asan|tsan|format]...   (default: all of them)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh

jobs=${JOBS:-$(nproc)}
stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(format release asan tsan)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}

format_check() {
  echo "== format check"
  find lib src tests bench -name '*.cpp' -o -name '*.h' | sort | xargs -r clang-format --dry-run --Werror
}

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DVELTAMC_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" -j"$((jobs * 2))" --output-on-failure --timeout 300 "$@"
}

for stage in "${stages[@]}"; do
  case "$stage" in
    format) format_check ;;
    release)
      echo "== release build"
      configure_and_build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
      run_tests build/release ;;
    asan)
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
      configure_and_build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTAMC_SANITIZE=address,undefined
      run_tests build/asan ;;
    tsan)
      echo "== ThreadSanitizer build (tests labelled thread)"
      configure_and_build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTAMC_SANITIZE=thread -DVELTAMC_BENCH=OFF
      run_tests build/tsan -L thread ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "== all test stages passed: ${stages[*]}"
