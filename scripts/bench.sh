#!/usr/bin/env bash
# Builds the release programs and runs the benchmark; the argument is the
# seconds each load runs (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
keyvane_install_deps
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target keyvane-bench keyvaned keyvane-client encoder-sim PRORFL32 d12c encoder_windows
echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(uname -sr)"
build/bin/keyvane-bench "${1:-5}"
