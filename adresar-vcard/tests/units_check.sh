#!/bin/sh
# systemd-analyze verify on the shipped user units, with the program they
# start taken from the build tree and the manual page they name from the
# source tree. The package test checks the installed units as they are.
set -eu
source_dir=$1 tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/man/man1" "$work/runtime"
chmod 700 "$work/runtime"
cp "$source_dir/adresar-vcard.1" "$work/man/man1/"
for unit in adresar-sync.service adresar-sync.timer; do
    sed "s|/usr/bin/adresar-vcard|$tool|g" "$source_dir/sync/$unit" >"$work/$unit"
done
cd "$work"
out=$(MANPATH="$work/man" XDG_RUNTIME_DIR="$work/runtime" systemd-analyze verify --user \
    ./adresar-sync.service ./adresar-sync.timer 2>&1) || { echo "$out"; exit 1; }
# Unknown keys and sections are only warnings to systemd-analyze.
[ -z "$out" ] || { echo "$out"; exit 1; }
echo "adresar-sync.service and adresar-sync.timer verify"
