#!/usr/bin/env bash
# Runs scripts/package.sh as a user would and checks that the last line it
# prints names the package it made. Arguments: the script, its build
# directory, the .deb expected.
set -euo pipefail
script=$1 dir=$2 expected=$3
mkdir -p "$dir"
rm -f "$expected"
if ! KEYVANE_PACKAGE_BUILD_DIR=$dir bash "$script" >"$dir/package.out" 2>"$dir/package.err"; then
  tail -n 40 "$dir/package.out" "$dir/package.err"
  echo "package.sh failed" >&2
  exit 1
fi
last=$(tail -n 1 "$dir/package.out")
if [ "$last" != "$expected" ]; then
  echo "package.sh's last line is '$last', not '$expected'" >&2
  exit 1
fi
[ -s "$expected" ] || { echo "no package at $expected" >&2; exit 1; }
echo "$expected: $(stat -c %s "$expected") bytes"
