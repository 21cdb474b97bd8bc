#!/usr/bin/env bash
# Makes the SQLite amalgamation that the build compiles (cmake/sqlite.cmake):
# Debian's source package of sqlite3, with Debian's patches, fetched through apt
# with a private configuration (its own deb-src list, lists and cache), so the
# machine's apt sources stay untouched. The result is cached outside the clone,
# in ${XDG_CACHE_HOME:-~/.cache}/tm_gateway/sqlite/amalgamation; once it is
# there the hook does nothing. Remove that folder to fetch and build afresh.
set -euo pipefail

cache="${XDG_CACHE_HOME:-${HOME:?}/.cache}/tm_gateway/sqlite"
out="$cache/amalgamation"
have() { [ -s "$out/sqlite3.c" ] && [ -s "$out/sqlite3.h" ] && [ -s "$out/sqlite3ext.h" ]; }
have && exit 0

mkdir -p "$cache"
# Two clones set up at once must not build into each other.
exec 9>"$cache/lock"
flock 9
have && exit 0

for tool in apt-get dpkg-source tclsh make cc; do
    if ! command -v "$tool" >/dev/null; then
        echo "sqlite.sh: $tool is missing (scripts/deps/sqlite.txt lists the packages)" >&2
        exit 1
    fi
done

work="$(mktemp -d "$cache/work.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log="$work/log"

# deb-src twins of the machine's own entries for its Debian release (main,
# updates, security), with their keyrings; other repositories are left out.
codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
if [ -z "$codename" ]; then
    echo "sqlite.sh: no VERSION_CODENAME in /etc/os-release" >&2
    exit 1
fi
mkdir -p "$work/apt/parts" "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src"
{
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        # deb [options] uri suite component...
        awk -v c="$codename" '
            $1 == "deb" {
                i = 2; opts = ""
                if ($i ~ /^\[/) {
                    while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) break; i++ }
                    i++
                }
                uri = $i; suite = $(i + 1)
                if (suite != c && suite != c "-updates" && suite != c "-security") next
                for (j = i + 2; j <= NF; j++) if ($j == "main") {
                    print "deb-src" opts " " uri " " suite " main"; break
                }
            }' "$f"
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        # deb822 paragraphs: Types, URIs, Suites, Components, Signed-By, Enabled
        awk -v c="$codename" '
            function flush(   n, u, s, us, ss, k, l, opt) {
                if (types ~ /(^| )deb( |$)/ && comps ~ /(^| )main( |$)/ && enabled != "no") {
                    opt = signed != "" ? " [signed-by=" signed "]" : ""
                    n = split(uris, us, " "); l = split(suites, ss, " ")
                    for (u = 1; u <= n; u++) for (k = 1; k <= l; k++) {
                        s = ss[k]
                        if (s == c || s == c "-updates" || s == c "-security")
                            print "deb-src" opt " " us[u] " " s " main"
                    }
                }
                types = uris = suites = comps = signed = enabled = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ { next }
            {
                key = tolower($1); sub(/:$/, "", key); $1 = ""; sub(/^ +/, "")
                if (key == "types") types = $0
                else if (key == "uris") uris = $0
                else if (key == "suites") suites = $0
                else if (key == "components") comps = $0
                else if (key == "signed-by") signed = $0
                else if (key == "enabled") enabled = tolower($0)
            }
            END { flush() }' "$f"
    done
} | sort -u >"$work/apt/sources.list"
if [ ! -s "$work/apt/sources.list" ]; then
    echo "sqlite.sh: no Debian '$codename' main entry in the apt sources to derive deb-src from" >&2
    exit 1
fi

apt_opts=(
    -q -o Dir::Etc::SourceList="$work/apt/sources.list"
    -o Dir::Etc::SourceParts="$work/apt/parts"
    -o Dir::State::Lists="$work/apt/lists"
    -o Dir::Cache="$work/apt/cache"
)
# apt's download user cannot write into a private folder under root's home.
[ "$(id -u)" -eq 0 ] && apt_opts+=(-o APT::Sandbox::User=root)

fail() {
    echo "sqlite.sh: $1 failed; its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
}

echo "sqlite.sh: fetching and building Debian's sqlite3 source into $out"
apt-get "${apt_opts[@]}" update >"$log" 2>&1 || fail "apt-get update"
# apt checks every file against the signed index; dpkg-source unpacks and
# applies Debian's patches.
(cd "$work/src" && apt-get "${apt_opts[@]}" source sqlite3) >>"$log" 2>&1 || fail "apt-get source sqlite3"
src="$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'sqlite3-*' | head -n 1)"
[ -n "$src" ] || fail "unpacking the source package"

# The package holds the source tree, not the amalgamation: configure the tree
# (only to get a Makefile; nothing of the host lands in sqlite3.c) and make it.
mkdir "$work/bld"
(cd "$work/bld" && "$src/configure" --disable-tcl && make -j "$(nproc 2>/dev/null || echo 4)" sqlite3.c) \
    >>"$log" 2>&1 || fail "building the amalgamation"

mkdir "$work/out"
cp "$work/bld/sqlite3.c" "$work/bld/sqlite3.h" "$work/bld/sqlite3ext.h" "$work/out/"
basename "$src"/../*.dsc .dsc >"$work/out/PACKAGE"
rm -rf "$out"
mv "$work/out" "$out"
echo "sqlite.sh: $(cat "$out/PACKAGE") ready"
