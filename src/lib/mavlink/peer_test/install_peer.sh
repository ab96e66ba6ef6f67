#!/usr/bin/env bash
# Test set-up: installs the independent MAVLink implementation pinned by package-lock.json into
# DEST/node_modules, once per version of the lock file.
#   install_peer.sh SOURCE_DIR DEST_DIR
set -euo pipefail
src=$1
dest=$2
mkdir -p "$dest"
if [ -d "$dest/node_modules" ] && cmp -s "$src/package-lock.json" "$dest/installed-lock.json"; then
	exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
(cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
cp "$src/package-lock.json" "$dest/installed-lock.json"
