#!/bin/sh
# Launches the desktop entry the way desktops do (GLib's launcher) with a
# stand-in adresar that records its working directory, which must be $HOME.
set -eu
entry=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home with space"
cat >"$work/bin/adresar" <<STUB
#!/bin/sh
pwd >"$work/started-in"
STUB
chmod +x "$work/bin/adresar"

cd /
HOME="$work/home with space" PATH="$work/bin:$PATH" gio launch "$entry"
# gio launch does not wait for the program: look for what it recorded, for up
# to a minute, which only a launch that never happens takes on a loaded machine.
for _ in $(seq 600); do
    [ -s "$work/started-in" ] && break
    sleep 0.1
done
started_in=$(cat "$work/started-in" 2>/dev/null || echo "(never started)")
if [ "$started_in" != "$work/home with space" ]; then
    echo "started in $started_in, not in the home directory" >&2
    exit 1
fi
