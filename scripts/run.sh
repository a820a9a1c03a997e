#!/usr/bin/env bash
# Builds the programs and starts one in the foreground on the simulated
# encoder: keyvaned (default, needs no display), keyvane or guestcard.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
keyvane_install_deps

program=${1:-keyvaned}
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"

bin=$PWD/build/bin
home=${KEYVANE_HOME:-$PWD/build/home}
mkdir -p "$home"
export ENCODER_SIM_STATE=${ENCODER_SIM_STATE:-$home/encoder-sim.state}
# A card lies on the simulated encoder so that the first issue succeeds.
"$bin/encoder-sim" show >/dev/null 2>&1 || true
[ -s "$ENCODER_SIM_STATE" ] || "$bin/encoder-sim" blank >/dev/null

case "$program" in
  keyvaned)
    echo "Home directory: $home (Option.ini, the day's .LOG, Client.db)"
    echo "Send a request from another terminal, e.g.:"
    echo "  $bin/keyvane-client read"
    echo "  $bin/keyvane-client issue --building 00 --floor 02 --room 0208 --checkin '$(date '+%F %T')' --checkout '$(date -d tomorrow +%F) 12:00:00'"
    echo "Stop with Ctrl+C."
    exec "$bin/keyvaned" --home "$home"
    ;;
  keyvane | guestcard)
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      echo "$program is a desktop program and needs a display (the daemon keyvaned serves without one)." >&2
      exit 1
    fi
    # The desktop program keeps its files beside itself.
    exec "$bin/$program"
    ;;
  *)
    echo "usage: $0 [keyvaned|keyvane|guestcard]" >&2
    exit 64
    ;;
esac
