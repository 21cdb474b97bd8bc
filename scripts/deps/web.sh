#!/usr/bin/env bash
# The WebSocket peer of the web tests: npm's ws, installed into
# ${XDG_CACHE_HOME:-~/.cache}/tm_gateway/npm (node_modules/ws there), outside
# the clone. Quiet when it is there; the tests skip with a reason without it.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

version=8.18.3
cache="${XDG_CACHE_HOME:-${HOME:?}/.cache}/tm_gateway/npm"
if [ -f "$cache/node_modules/ws/package.json" ] &&
    grep -q "\"version\": \"$version\"" "$cache/node_modules/ws/package.json"; then
    exit 0
fi
# Debian's nodejs comes without npm; a Node.js that brings its own has it.
command -v npm >/dev/null || tm_install npm
mkdir -p "$cache"
echo "installing npm's ws $version into $cache"
npm install --prefix "$cache" --no-audit --no-fund --no-save --silent "ws@$version" >/dev/null ||
    echo "web: npm's ws could not be installed; the WebSocket tests will skip" >&2
