#!/bin/sh
# Runs every fuzzer of a KX_FUZZ build for a bounded time each, on a working
# copy of its seed corpus (the seeds in the tree stay as they are). Crashes
# go to <build>/fuzz/artifacts/; the exit status is 1 when any fuzzer found one.
#
# Usage: run-fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
set -u

build=$1
seconds=${2:-30}
shift $(($# < 2 ? $# : 2))
here=$(cd "$(dirname "$0")" && pwd)
work=$build/fuzz
mkdir -p "$work/artifacts"

targets=${*:-$(cd "$build/bin" && ls fuzz_* 2>/dev/null | sed 's/^fuzz_//')}
[ -n "$targets" ] || { echo "run-fuzzers: no fuzz_* in $build/bin; build with -DKX_FUZZ=ON" >&2; exit 1; }

failed=
for t in $targets; do
  corpus=$work/corpus/$t
  mkdir -p "$corpus"
  echo "== fuzz_$t: ${seconds}s"
  # -max_len covers the largest seed; -timeout flags an input that hangs.
  if "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -max_len=8192 -print_final_stats=1 \
       -artifact_prefix="$work/artifacts/$t-" "$corpus" "$here/corpus/$t" >"$work/$t.log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$t.log" | tail -2
  else
    echo "fuzz_$t FAILED: see $work/$t.log and $work/artifacts/$t-*"
    grep -E 'ERROR|SUMMARY|Test unit written' "$work/$t.log" | head -5
    failed="$failed $t"
  fi
done
[ -z "$failed" ] || { echo "findings:$failed"; exit 1; }
echo "no findings"
