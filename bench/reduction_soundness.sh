#!/bin/sh
# A longer soundness run of the exploration modes than the test suite's:
# random bodies (2 to 4 threads of 1 to 3 operations over two atomics, a lock
# and a reader-writer lock, random orders) checked with every interleaving,
# then with the default exploration and with VORL_REDUCTION sleep and source;
# the outcome sets must be equal. Runs the test
# ReductionTest.RandomBodiesSameOutcomes of vorl_test with more bodies, more
# seeds and a larger size cap, under both seq_cst models.
#
# With BOUNDS set, every body is checked under each of those preemption
# bounds instead (ReductionTest.RandomBodiesSameOutcomesUnderABound): the
# outcomes of sleep and source under a bound must equal those of every
# interleaving within the same bound.
#
#   bench/reduction_soundness.sh [path/to/vorl_test]
#   BOUNDS="0 1 2 3" bench/reduction_soundness.sh [path/to/vorl_test]
#
# Environment: BODIES (per seed, default 400), SEEDS (default "1 2 3 4 5"),
# CAP (a body whose every-interleaving exploration, under a bound if BOUNDS
# is set, passes this many executions is skipped, default 20000), BOUNDS
# (preemption bounds from 0 to 255, default none). Exit status 0 when every
# run passed, 1 when one failed (its body and how the outcome sets differ are
# printed), 2 for bad usage.
set -eu

TEST=${1:-build/vorl/src/vorl_test}
if [ ! -x "$TEST" ]; then
  echo "reduction_soundness.sh: no test executable at $TEST (build the vorl_test target first)" >&2
  exit 2
fi
BODIES=${BODIES:-400}
SEEDS=${SEEDS:-1 2 3 4 5}
CAP=${CAP:-20000}
BOUNDS=${BOUNDS:-}
for n in "$BODIES" "$CAP"; do
  case "$n" in
    '' | *[!0-9]*)
      echo "reduction_soundness.sh: BODIES and CAP must be unsigned integers, got '$n'" >&2
      exit 2
      ;;
  esac
done
for b in $BOUNDS; do
  case "$b" in
    *[!0-9]*)
      echo "reduction_soundness.sh: BOUNDS must be unsigned integers separated by spaces, got '$BOUNDS'" >&2
      exit 2
      ;;
  esac
  if [ ${#b} -gt 3 ] || [ "$b" -gt 255 ]; then
    echo "reduction_soundness.sh: a preemption bound is at most 255, got '$b'" >&2
    exit 2
  fi
done
if [ -n "$BOUNDS" ]; then
  FILTER=ReductionTest.RandomBodiesSameOutcomesUnderABound
else
  FILTER=ReductionTest.RandomBodiesSameOutcomes
fi

status=0
out=$(mktemp)
trap 'rm -f "$out"' EXIT
for seed in $SEEDS; do
  for model in default strict; do
    if [ "$model" = strict ]; then strict=1; else strict=; fi
    if env VORL_TEST_RANDOM_BODIES="$BODIES" VORL_TEST_RANDOM_SEED="$seed" VORL_TEST_RANDOM_CAP="$CAP" \
        VORL_TEST_RANDOM_BOUNDS="$BOUNDS" ${strict:+VORL_TEST_RANDOM_STRICT=1} \
        "$TEST" --gtest_filter="$FILTER" > "$out" 2>&1; then
      echo "seed $seed, seq_cst $model: $(grep -o 'compared [0-9]* random bodies of [0-9]*.*' "$out"), same outcomes"
    else
      echo "seed $seed, seq_cst $model: FAILED"
      grep -v "^vorl: warning: the exploration stopped" "$out"
      status=1
    fi
  done
done
exit $status
