#!/bin/sh
# Peak resident memory of the product's test executable running all of its
# model-checked tests, read from the kernel's accounting of the finished
# process (getrusage's ru_maxrss, as GNU time reports it).
#
#   bench/peak_rss.sh [path to the test executable] [-- its arguments]
#
# The default executable is build/concurrency/ostrel_concurrency_tests, as the
# normal build leaves it. Prints the peak in KiB and MiB; exits with the test
# executable's status (2 when it cannot be run at all).
set -eu

exe=build/concurrency/ostrel_concurrency_tests
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  exe=$1
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift

if [ ! -x "$exe" ]; then
  echo "peak_rss.sh: no executable at $exe (build it first: cmake --build build)" >&2
  exit 2
fi

if [ ! -x /usr/bin/time ]; then
  # The kernel's peak covers the child from the fork on, before it runs the
  # test executable: a small C program (GNU time, about 1 MiB) keeps that
  # part below the test executable's own peak; a forking interpreter would
  # report its own size instead.
  echo "peak_rss.sh: needs GNU time at /usr/bin/time (Debian package 'time')" >&2
  exit 2
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
/usr/bin/time -f '%M' -o "$out" "$exe" "$@" >/dev/null || status=$?
kib=$(tail -n 1 "$out")

case $kib in
  '' | *[!0-9]*)
    echo "peak_rss.sh: could not read the peak resident memory of $exe" >&2
    exit 2
    ;;
esac
echo "peak resident memory of $exe: $kib KiB ($(awk "BEGIN { printf \"%.2f\", $kib / 1024 }") MiB)"
if [ "$status" -ne 0 ]; then
  echo "peak_rss.sh: $exe exited with status $status" >&2
fi
exit "$status"
