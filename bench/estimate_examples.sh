#!/usr/bin/env bash
# The estimate of a check's total on the examples' passing tests, as
# vorl_estimate_quality does for the families: each test runs once in full
# (its count, N), then cut after 1% and 10% of N executions; the final
# progress record of a cut check carries the estimate at the cut. Prints
# Markdown rows (see BENCHMARKS.md). Not a test.
#
#   bench/estimate_examples.sh [build/examples/vorl_examples] [mode...]
# where a mode is `default`, `sleep`, `source`, or `bound N`.
set -euo pipefail
exe=${1:-build/examples/vorl_examples}
shift || true
modes=("$@")
[ ${#modes[@]} -eq 0 ] && modes=(default source "bound 3")
tests=(treiber_stack::tagged_head_keeps_each_value_once spsc_ring::release_acquire_publishes_the_slot
       mpmc_queue::spinning_consumers_get_every_item_once std_seqlock::reader_sees_whole_writes
       std_mpmc_queue::values_arrive_once_in_order lazy_init::acquire_fast_path_sees_the_value)

field() {  # field NAME < log: the value in the last "done" record
  grep "vorl::progress: done" | tail -1 | tr ' ' '\n' | sed -n "s/^$1=//p"
}

run() {  # run MODE TEST [LIMIT]
  local mode=$1 test=$2 limit=${3:-}
  local -a env=(VORL_LOG=vorl::progress=info VORL_CHECKPOINT_INTERVAL=1)
  case $mode in
    sleep|source) env+=(VORL_REDUCTION=$mode) ;;
    "bound "*) env+=(VORL_MAX_PREEMPTIONS=${mode#bound }) ;;
  esac
  [ -n "$limit" ] && env+=(VORL_MAX_PERMUTATIONS=$limit)
  env "${env[@]}" "$exe" --exact "$test" --nocapture 2>/dev/null
}

for test in "${tests[@]}"; do
  for mode in "${modes[@]}"; do
    n=$(run "$mode" "$test" | field executions)
    [ -z "$n" ] || [ "$n" -lt 200 ] && continue
    row="| \`$test\` | $mode | $n"
    for share in 100 10; do
      limit=$(( (n + share - 1) / share + 1 ))
      e=$(run "$mode" "$test" "$limit" | field estimate)
      row+=" | $e | $(python3 -c "print(f'{$e/$n:.2f}')")"
    done
    echo "$row |"
  done
done
