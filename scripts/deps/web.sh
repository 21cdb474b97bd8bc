#!/usr/bin/env bash
# The browser-side peers of the web tests: npm's ws (a WebSocket client)
# and puppeteer-core (which drives Debian's chromium; it downloads no
# browser), installed into ${XDG_CACHE_HOME:-~/.cache}/tm_gateway/npm
# (node_modules there), outside the clone. Quiet when they are there; the
# tests skip with a reason without them.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

# puppeteer-core 24 is the last line that runs on Debian's Node.js 18 and 20.
packages=(ws@8.18.3 puppeteer-core@24.43.1)
cache="${XDG_CACHE_HOME:-${HOME:?}/.cache}/tm_gateway/npm"
missing=()
for p in "${packages[@]}"; do
    name=${p%@*}
    version=${p##*@}
    grep -qs "\"version\": \"$version\"" "$cache/node_modules/$name/package.json" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
# Debian's nodejs comes without npm; a Node.js that brings its own has it.
command -v npm >/dev/null || tm_install npm
mkdir -p "$cache"
echo "installing ${missing[*]} into $cache"
# All of them at once: npm drops what an install without --save does not name.
npm install --prefix "$cache" --no-audit --no-fund --no-save --silent "${packages[@]}" >/dev/null ||
    echo "web: ${missing[*]} could not be installed; the tests that need them will skip" >&2
