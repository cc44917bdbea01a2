#!/bin/sh
# Developer build in a private directory, so that several people can build
# and test at once without sharing object files:
#   tools/dev-install.sh NAME [FILE ...]
# installs the committed tree (HEAD) with the given working-tree files laid
# over it into /tmp/vk-NAME/lib; run the tests from /tmp/vk-NAME/src with
#   VELKAN_LIB=/tmp/vk-NAME/lib Rscript tools/run-tests.R
set -e
name=$1; shift
top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
dir=/tmp/vk-$name
rm -rf "$dir/src" && mkdir -p "$dir/src" "$dir/lib"
git -C "$top" archive HEAD | tar -x -C "$dir/src"
for f in "$@"; do mkdir -p "$dir/src/$(dirname "$f")"; cp "$top/$f" "$dir/src/$f"; done
MAKEFLAGS=-j4 R CMD INSTALL --no-multiarch -l "$dir/lib" "$dir/src" > "$dir/install.log" 2>&1 || { grep -E "error|Error" "$dir/install.log" | head -40; exit 1; }
echo "installed into $dir/lib"
