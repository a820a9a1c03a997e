#!/usr/bin/env bash
# Runs each fuzz target for a bounded time on a copy of its corpus, all at
# once: each has its minute of the clock, sharing the cores
# (KEYVANE_FUZZ_SLOTS sets how many run at once).
# Usage: fuzz/run.sh BIN_DIR SECONDS
set -euo pipefail
bin=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
targets=(fuzz_settings fuzz_request fuzz_fias fuzz_http_body fuzz_http_tokens)
slots=${KEYVANE_FUZZ_SLOTS:-${#targets[@]}}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

run_one() {
  local target=$1 work
  work=$(mktemp -d -p "$out")
  cp -r "$here/corpus/${target#fuzz_}/." "$work/"
  "$bin/$target" -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" >"$out/$target.log" 2>&1
}

declare -A pids
failed=0
report() {
  local target=$1
  echo "-- $target for ${seconds}s"
  if wait "${pids[$target]}"; then
    tail -n 12 "$out/$target.log"
  else
    # A failing target's whole output: the crash and its input are in it.
    cat "$out/$target.log"
    echo "$target failed" >&2
    failed=$((failed + 1))
  fi
}

started=()
for target in "${targets[@]}"; do
  if [ "${#started[@]}" -ge "$slots" ]; then
    report "${started[0]}"
    started=("${started[@]:1}")
  fi
  run_one "$target" &
  pids[$target]=$!
  started+=("$target")
done
for target in "${started[@]}"; do
  report "$target"
done
if [ "$failed" -ne 0 ]; then
  echo "fuzzing: $failed of ${#targets[@]} failed" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} passed, 0 failed"
