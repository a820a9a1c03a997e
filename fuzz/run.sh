#!/usr/bin/env bash
# Runs each fuzz target for a bounded time on a copy of its corpus.
# Usage: fuzz/run.sh BIN_DIR SECONDS
set -euo pipefail
bin=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
targets=(fuzz_settings fuzz_request fuzz_fias fuzz_http_body fuzz_http_tokens)
for target in "${targets[@]}"; do
  work=$(mktemp -d)
  cp -r "$here/corpus/${target#fuzz_}/." "$work/"
  echo "-- $target for ${seconds}s"
  "$bin/$target" -max_total_time="$seconds" -max_len=20000 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" 2>&1 | tail -n 12
  status=${PIPESTATUS[0]}
  rm -rf "$work"
  if [ "$status" -ne 0 ]; then
    echo "$target failed" >&2
    exit 1
  fi
done
echo "fuzzing: ${#targets[@]} passed, 0 failed"
