# shellcheck shell=bash
# What the shell tests share; they source it. fail reports a failed check and counts it in
# $failures, and the test goes on to its other checks; skip ends the test with status 77, which
# ctest reports as skipped.

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIP: $*" >&2
  exit 77
}
