#!/usr/bin/env bash
# The package's copy of the tree: tracked and new files, not what the ignore
# list names, and never Python's byte code, even where the ignore list does
# not name it.
source "$(dirname "$0")/../common.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo_root=$work/tree
mkdir -p "$repo_root/tests/__pycache__" "$repo_root/build"
cd "$repo_root"
git init --quiet
echo 'build/' > .gitignore
echo tracked > tests/tracked.py
git add .gitignore tests/tracked.py
echo new > tests/new.py
echo built > build/built.o
echo code > tests/__pycache__/tracked.cpython-311.pyc

copy_source_tree "$work/copy"
copied=$(cd "$work/copy" && find . -type f | sort | tr '\n' ' ')
expected='./.gitignore ./tests/new.py ./tests/tracked.py '
if [ "$copied" != "$expected" ]; then
    echo "copied: $copied"
    echo "wanted: $expected"
    exit 1
fi
