#!/usr/bin/env bash
# Builds one program and what it needs at run time, and starts it in the
# foreground on the simulated encoder: keyvaned (default, needs no display),
# keyvane or guestcard. The tests are scripts/test.sh's.
#
#   scripts/run.sh [keyvaned|keyvane|guestcard] [--port N]
#
# keyvaned keeps its files in $KEYVANE_HOME (default build/home), keyvane
# beside itself in build/bin. A home without Option.ini gets the package's
# commented template; --port N is written into it as DoorlockPortNo before
# the start.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [keyvaned|keyvane|guestcard] [--port N]" >&2
  exit 64
}

program=keyvaned
port=
while [ $# -gt 0 ]; do
  case "$1" in
    keyvaned | keyvane | guestcard) program=$1 ;;
    --port)
      [ $# -ge 2 ] || usage
      port=$2
      shift
      ;;
    --port=*) port=${1#--port=} ;;
    *) usage ;;
  esac
  shift
done
if [ -n "$port" ] && ! { [[ $port =~ ^[1-9][0-9]{0,4}$ ]] && [ "$port" -le 65535 ]; }; then
  echo "$0: --port takes a number from 1 to 65535, not '$port'" >&2
  exit 64
fi
if [ "$program" = guestcard ] && [ -n "$port" ]; then
  echo "$0: guestcard serves no port" >&2
  exit 64
fi

source scripts/deps.sh
keyvane_install_deps

# The program, the simulated encoder's two libraries it loads, encoder-sim
# to lay cards on it, and the client to send it requests.
targets=("$program" PRORFL32 d12c encoder-sim)
[ "$program" = guestcard ] || targets+=(keyvane-client)
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target "${targets[@]}"

bin=$PWD/build/bin
if [ "$program" = keyvaned ]; then
  home=${KEYVANE_HOME:-$PWD/build/home}
  [[ $home = /* ]] || home=$caller/$home # as the caller named it
  home=$(mkdir -p "$home" && cd "$home" && pwd)
else
  home=$bin # keyvane keeps its files beside itself
fi

# DoorlockPortNo in the first [SysOption] of the home's Option.ini: one line
# of it in the section, where the first was (or beneath the commented
# default, or at the section's end, or in a section added), the file's line
# ends and byte-order mark kept.
set_port() {
  local ini=$1 port=$2
  awk -v port="$port" '
    function plain(line) { if (NR == 1) sub(/^\357\273\277/, "", line); return line }
    function header(line) { return plain(line) ~ /^[ \t]*\[/ }
    function name(line) { line = plain(line); sub(/^[ \t]*\[[ \t]*/, "", line); sub(/[ \t]*\].*$/, "", line); return tolower(line) }
    function eol() { return /\r$/ ? "\r" : "" }
    BEGIN { seen = 0; inside = 0; done = 0 }
    header($0) {
      if (inside && !done) { print "DoorlockPortNo=" port e; done = 1 }
      inside = !seen && name($0) == "sysoption"; if (inside) { seen = 1; e = eol() }
      print; next
    }
    inside && tolower($0) ~ /^[ \t]*doorlockportno[ \t]*=/ {
      if (!done) print "DoorlockPortNo=" port eol()
      done = 1; next
    }
    # Beneath the commented default of the template.
    inside && !done && tolower($0) ~ /^[ \t]*;[ \t]*doorlockportno[ \t]*=/ {
      print; print "DoorlockPortNo=" port eol(); done = 1; next
    }
    { print }
    END {
      if (inside && !done) print "DoorlockPortNo=" port e
      else if (!seen) { print "[SysOption]"; print "DoorlockPortNo=" port }
    }' "$ini" >"$ini.new"
  chmod --reference="$ini" "$ini.new"
  mv "$ini.new" "$ini"
}
if [ "$program" != guestcard ]; then
  [ -e "$home/Option.ini" ] || cp packaging/Option.ini "$home/Option.ini"
  [ -z "$port" ] || set_port "$home/Option.ini" "$port"
fi

# The encoder's state beside the home, so that encoder-sim in another
# terminal drives the same encoder once it is given the same file.
export ENCODER_SIM_STATE=${ENCODER_SIM_STATE:-$home/encoder-sim.state}
# A blank card lies on a new simulated encoder, ready for the first issue.
[ -s "$ENCODER_SIM_STATE" ] || "$bin/encoder-sim" blank >/dev/null

case "$program" in
  keyvaned)
    echo "Home: $home (Option.ini, the day's yyyymmdd.LOG, Client.db)"
    echo "The simulated encoder, for encoder-sim in another terminal:"
    echo "  export ENCODER_SIM_STATE=$ENCODER_SIM_STATE"
    echo "Stop with Ctrl+C."
    exec "$bin/keyvaned" --home "$home"
    ;;
  keyvane | guestcard)
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      echo "$program is a desktop program and needs a display (the daemon keyvaned serves without one)." >&2
      exit 1
    fi
    echo "The simulated encoder, for encoder-sim in another terminal:"
    echo "  export ENCODER_SIM_STATE=$ENCODER_SIM_STATE"
    exec "$bin/$program"
    ;;
esac
