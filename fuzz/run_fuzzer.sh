#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over a copy of its seed corpus.
# New inputs go to a scratch folder, never into the source tree; a crash input
# is kept in the build folder for inspection.
#   run_fuzzer.sh <fuzzer> <seed dir> <seconds> <artifact dir>
set -euo pipefail
fuzzer="$1" seeds="$2" seconds="$3" artifacts="$4"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"
"$fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$scratch" "$seeds"
