#!/usr/bin/env bash
# One fuzz target's test: its seed inputs replayed, each once, then the target fuzzed for a
# short fixed time from the seeds and the inputs earlier runs found. New inputs go to the
# corpus directory of the build tree, never to the seeds; a failing input goes to ARTIFACTS.
# The fuzzer's output is in LOG, whose last line is the summary.
# usage: fuzz_test.sh FUZZER SEEDS CORPUS ARTIFACTS LOG SECONDS
set -euo pipefail
[[ $# -eq 6 ]] || { echo "usage: $0 FUZZER SEEDS CORPUS ARTIFACTS LOG SECONDS" >&2; exit 2; }
fuzzer=$1 seeds=$2 corpus=$3 artifacts=$4 log=$5 seconds=$6
name=$(basename "$fuzzer")
mkdir -p "$corpus" "$(dirname "$artifacts")"
# Given files, a fuzzer runs each once; given directories, it fuzzes from them.
if ! "$fuzzer" "$seeds"/* >"$log" 2>&1 ||
  ! "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$corpus" "$seeds" >>"$log" 2>&1; then
  tail -n 60 "$log"
  echo "fuzz target $name failed; the input is in $(dirname "$artifacts")" >&2
  exit 1
fi
inputs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
echo "$name: $(find "$seeds" -type f | wc -l) seeds replayed, $inputs inputs in $seconds s," \
  "no failure" | tee -a "$log"
