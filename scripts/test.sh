#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer over the thread, store and service tests.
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

# ccache keeps repeated builds (and fresh clones of the same tree) fast.
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DVELTAMC_BENCH=ON "${launcher[@]}" "$@" >/dev/null
}

configure_and_build() {
  configure "$@"
  cmake --build "$1" -j"$jobs"
}

# The ThreadSanitizer stage builds only the test programs that it runs.
build_thread_tests() {
  local dir=$1
  local targets=()
  for t in basalt_thread_tests store_tests service_tests; do
    cmake --build "$dir" --target help | grep -w "$t" >/dev/null && targets+=(--target "$t")
  done
  cmake --build "$dir" -j"$jobs" "${targets[@]}"
}

run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" -j"$((jobs * 2))" --output-on-failure --timeout 300 --no-tests=error "$@"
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
      echo "== ThreadSanitizer build (threads, store and service tests)"
      configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTAMC_SANITIZE=thread -DVELTAMC_BENCH=OFF
      build_thread_tests build/tsan
      run_tests build/tsan -L '^(thread|store|service)$' ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "== all test stages passed: ${stages[*]}"
