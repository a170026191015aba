#!/usr/bin/env bash
# Sets up, builds and runs every test: a format and link check, a normal build (with the benchmarks),
# then AddressSanitizer with UndefinedBehaviorSanitizer, then ThreadSanitizer over the thread,
# store and service suites. Each stage builds only the programs that it runs.
#
# Usage: scripts/test.sh [STAGE...] [CTEST-ARGUMENT...]
#   STAGE: format, release, asan or tsan (default: all four, in that order).
#   CTEST-ARGUMENT: everything from the first argument that starts with "-" goes to ctest in
#   each test stage. A label (-L) selects the suites, and only their programs are built, e.g.
#     scripts/test.sh release -L store               the store suite, release build
#     scripts/test.sh asan -L '^(link|store)$'       two suites under the sanitizers
#     scripts/test.sh release -L service -R Will     one test of the service suite
#   Labels: basalt, thread, core, link, builder, store, formats, service.
# JOBS sets the build's parallel jobs (default: the number of processors); the release stage
# runs twice as many tests at once, the sanitizer stages twice as many, up to the number of
# processors.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

stages=()
while [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; do
  case "$1" in
    format | release | asan | tsan) stages+=("$1") ;;
    *) echo "unknown stage: $1 (format, release, asan or tsan)" >&2; exit 2 ;;
  esac
  shift
done
ctest_args=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(format release asan tsan)

bash scripts/setup.sh
source scripts/ccache.sh

jobs=${JOBS:-$(nproc)}
# A release test mostly waits on its peers, so two run per job. A sanitized one keeps its
# processor busy several times longer: no more of them run at once than there are processors.
release_tests=$((jobs * 2))
sanitized_tests=$((jobs * 2 < $(nproc) ? jobs * 2 : $(nproc)))

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}

format_check() {
  echo "== format check"
  find lib src tests bench -name '*.cpp' -o -name '*.h' | sort | xargs -r clang-format --dry-run --Werror
  link_check README.md docs/*.md
  figures_check docs/figures.md
}

# Every figure can be measured again: each row of a table of figures names, in backquotes in its
# second cell, a benchmark of bench/, a test of tests/ (Suite.Name) or a file of scripts/.
figures_check() {
  local row measured token name found broken=0
  while IFS= read -r row; do
    measured=$(awk -F' [|] ' '{print $2}' <<<"$row")
    found=0
    while read -r token; do
      name=${token%% *}
      if [ -f "bench/$name.cpp" ] || { [[ $name == scripts/* ]] && [ -f "$name" ]; } ||
        { [[ $name == *.* ]] && grep -rqE "TEST(_F|_P)?\(${name%%.*}, ${name#*.}\)" tests; }; then
        found=1
      fi
    done < <(grep -o '`[^`]*`' <<<"$measured" | tr -d '`')
    if [ $found -eq 0 ]; then
      echo "$1: a figure that names no benchmark, test or script of the repository: ${row:0:100}" >&2
      broken=1
    fi
  done < <(grep '^| ' "$1" | grep -v '^| Figure |')
  return $broken
}

# Every relative link of the documents must name a file or folder of the repository (the part
# before any '#', taken from the document's own folder); web and mail links are not followed.
link_check() {
  local doc target broken=0
  for doc in "$@"; do
    while read -r target; do
      case "$target" in http://* | https://* | mailto:* | '#'*) continue ;; esac
      target=${target%%#*}
      if [ ! -e "$(dirname "$doc")/$target" ]; then
        echo "$doc: link to a file that does not exist: $target" >&2
        broken=1
      fi
    done < <(grep -o '\]([^)]*)' "$doc" | sed 's/^](\(.*\))$/\1/; s/[[:space:]].*//')
  done
  return $broken
}

# The label patterns of the ctest arguments (-L, --label-regex), one per line.
label_patterns() {
  local args=("$@") i
  for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[$i]}" in
      -L | --label-regex) [ $((i + 1)) -lt ${#args[@]} ] && echo "${args[$((i + 1))]}" ;;
      --label-regex=*) echo "${args[$i]#--label-regex=}" ;;
    esac
  done
  return 0
}

# The test programs whose label matches every pattern (ctest's rule for several -L).
suite_targets() {
  local dir=$1; shift
  local label target pattern match
  while read -r label target; do
    match=1
    while read -r pattern; do
      [ -n "$pattern" ] && ! [[ $label =~ $pattern ]] && match=0
    done < <(label_patterns "$@")
    [ $match -eq 1 ] && echo "$target"
  done <"$dir/suites.txt"
  return 0
}

# Configures the build directory, then builds what its tests need: every target when no label
# narrows the choice, else the programs of the suites selected.
build_stage() {
  local dir=$1; shift
  local options=() selection=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  selection=("$@")
  cmake -S . -B "$dir" "${launcher[@]}" "${options[@]}" >/dev/null
  if [ -z "$(label_patterns "${selection[@]}")" ]; then
    cmake --build "$dir" -j"$jobs"
    return
  fi
  local targets=()
  for t in $(suite_targets "$dir" "${selection[@]}"); do targets+=(--target "$t"); done
  if [ ${#targets[@]} -eq 0 ]; then
    echo "no test suite has a label matching: $(label_patterns "${selection[@]}" | paste -sd ' ')" >&2
    exit 2
  fi
  cmake --build "$dir" -j"$jobs" "${targets[@]}"
}

# Runs the tests, at most the given number at once.
run_tests() {
  local dir=$1 parallel=$2; shift 2
  ctest --test-dir "$dir" -j"$parallel" --output-on-failure --no-tests=error "$@"
}

release=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
tsan_labels=(-L '^(thread|store|service)$')

for stage in "${stages[@]}"; do
  case "$stage" in
    format) format_check ;;
    release)
      echo "== release build"
      build_stage build/release "${release[@]}" -DVELTAMC_SANITIZE= -DVELTAMC_BENCH=ON -- "${ctest_args[@]}"
      run_tests build/release "$release_tests" "${ctest_args[@]}" ;;
    asan)
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
      build_stage build/asan "${release[@]}" -DVELTAMC_SANITIZE=address,undefined -DVELTAMC_BENCH=OFF \
        -- "${ctest_args[@]}"
      run_tests build/asan "$sanitized_tests" "${ctest_args[@]}" ;;
    tsan)
      echo "== ThreadSanitizer build (thread, store and service suites)"
      build_stage build/tsan "${release[@]}" -DVELTAMC_SANITIZE=thread -DVELTAMC_BENCH=OFF \
        -- "${tsan_labels[@]}" "${ctest_args[@]}"
      run_tests build/tsan "$sanitized_tests" "${tsan_labels[@]}" "${ctest_args[@]}" ;;
  esac
done
echo "== all test stages passed: ${stages[*]}${ctest_args[*]:+ (ctest ${ctest_args[*]})}"
