#!/usr/bin/env bash
# Builds vorl_seeded_bugs (Release, in its own build directory) and runs the
# seeded-bug benchmark: the table of executions to the first failure for the
# random and pct strategies, then the correct variants' long runs.
#
#   bench/seeded_bugs.sh [--smoke] [--out FILE] [-- ARGS...]
#
# --smoke: 5 seeds, at most 20000 executions a seed, correct variants for
# 2000 executions (a couple of minutes; for CI). Without it: 100 seeds, a cap
# of 1,000,000 and 100,000 executions of each correct variant (long).
# ARGS after -- go to every run of vorl_seeded_bugs (e.g. --body aba).
# The table goes to standard output and to FILE (default
# build-seeded/seeded_bugs.md). BUILD_DIR overrides the build directory.
# Exit status: 0, or 1 when a correct variant failed or the build failed,
# 2 for bad arguments.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-seeded}
smoke=0
out=""
extra=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --out) [[ $# -ge 2 ]] || { echo "seeded_bugs.sh: --out needs a file" >&2; exit 2; }; out=$2; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "seeded_bugs.sh: unknown argument \`$1\` (use --smoke, --out FILE, -- ARGS)" >&2; exit 2 ;;
  esac
  shift
done
out=${out:-$build/seeded_bugs.md}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORL_BUILD_TESTS=OFF \
  -DVORL_BUILD_EXAMPLES=OFF >/dev/null || exit 1
cmake --build "$build" --target vorl_seeded_bugs -j2 >/dev/null || exit 1
bin=$build/bench/vorl_seeded_bugs

if [[ $smoke == 1 ]]; then
  seeds=(--seeds 5 --cap 20000)
  correct=2000
else
  seeds=(--seeds 100 --cap 1000000)
  correct=100000
fi

# The group's status is the pipeline's (pipefail): 1 when a run failed.
{
  status=0
  echo "## Seeded bugs: executions to the first failure"
  echo
  "$bin" "${seeds[@]}" "${extra[@]}" || status=1
  echo
  echo "## Correct variants, $correct executions each"
  echo
  "$bin" --correct "$correct" "${extra[@]}" || status=1
  exit $status
} | tee "$out"
