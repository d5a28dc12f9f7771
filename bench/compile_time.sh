#!/usr/bin/env bash
# Compile time of a test file against the public headers, beside a plain file
# that includes the same standard headers and nothing of vorl.
#
#   bench/compile_time.sh [TEST_FILE] [RUNS]
#   bench/compile_time.sh --define MACRO FILE [RUNS]
#
# The second form compiles one FILE twice, with and without -DMACRO: for a
# file whose concurrency types come through one alias, e.g.
#
#   bench/compile_time.sh --define EXAMPLES_MODEL_CHECK examples/std/native_main.cpp
#
# compares vorl/std.hpp against the standard headers it stands in for.
#
# TEST_FILE defaults to .ci/consumer/counter_test.cpp (the README's example
# and a test expected to fail). Each file is compiled RUNS times (default 3),
# the two in turn, with the build's RelWithDebInfo flags (-O2 -g -std=c++20);
# the median user+system CPU time is reported, so other load on the machine
# matters less than wall time would. Set CXX to choose the compiler (default
# g++).
set -euo pipefail
cd "$(dirname "$0")/.."
define=
if [[ ${1:-} == --define ]]; then
  if [[ $# -lt 3 ]]; then
    echo "usage: bench/compile_time.sh --define MACRO FILE [RUNS]" >&2
    exit 2
  fi
  define=$2
  shift 2
fi
test_file=${1:-.ci/consumer/counter_test.cpp}
runs=${2:-3}
cxx=${CXX:-g++}
flags=(-std=c++20 -O2 -g -I. -Ivorl/include -Ivorl/src -Irunner/include)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ ! -f $test_file ]]; then
  echo "compile_time.sh: no such file: $test_file" >&2
  exit 2
fi
if ! [[ $runs =~ ^[1-9][0-9]*$ ]]; then
  echo "compile_time.sh: RUNS must be a positive whole number, got '$runs'" >&2
  exit 2
fi

# One compile's user+system CPU seconds.
cpu_seconds() {
  /usr/bin/time -f '%U %S' -o "$work/t" "$cxx" "${flags[@]}" "${@:2}" -c "$1" -o "$work/out.o"
  awk '{ printf "%.2f", $1 + $2 }' "$work/t"
}
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }

if [[ -n $define ]]; then
  with=()
  without=()
  for _ in $(seq "$runs"); do
    with+=("$(cpu_seconds "$test_file" "-D$define")")
    without+=("$(cpu_seconds "$test_file")")
  done
  with_s=$(median "${with[@]}")
  without_s=$(median "${without[@]}")
  echo "compiler: $("$cxx" --version | head -1)"
  echo "$test_file with -D$define: ${with_s} s"
  echo "$test_file without it: ${without_s} s"
  awk -v a="$with_s" -v b="$without_s" 'BEGIN { printf "ratio: %.2fx\n", a / b }'
  exit 0
fi

# The standard headers the test file's whole include tree names (g++ lists
# them under /usr/include/c++/N, clang++ by a path ending in include/c++/N).
"$cxx" "${flags[@]}" -M "$test_file" | tr ' ' '\n' \
  | sed -n 's|^.*/include/c++/[0-9]*/\([a-z_]*\)$|\1|p' | sort -u \
  | sed 's|.*|#include <&>|' > "$work/plain.cpp"
if ! grep -q '^#include' "$work/plain.cpp"; then
  echo "compile_time.sh: found no standard header in the include tree of $test_file" >&2
  exit 1
fi
echo 'int main() { return 0; }' >> "$work/plain.cpp"

# The two files take turns, so that a change in the machine's load falls on
# both alike.
test_times=()
plain_times=()
for _ in $(seq "$runs"); do
  test_times+=("$(cpu_seconds "$test_file")")
  plain_times+=("$(cpu_seconds "$work/plain.cpp")")
done
test_s=$(median "${test_times[@]}")
plain_s=$(median "${plain_times[@]}")
echo "compiler: $("$cxx" --version | head -1)"
echo "standard headers: $(grep -c '^#include' "$work/plain.cpp")"
echo "test file ($test_file): ${test_s} s"
echo "plain file, same standard headers: ${plain_s} s"
awk -v a="$test_s" -v b="$plain_s" 'BEGIN { printf "ratio: %.2fx\n", a / b }'
