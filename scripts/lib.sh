# Shared by the scripts: package installation and the build-tree set-up.
# Sourced, not run.

TM_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

tm_sudo() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# tm_packages <list file>...: the package names of the lists, comments dropped.
tm_packages() {
    sed -e 's/#.*//' -e 's/[[:space:]]//g' "$@" | grep -v '^$' || true
}

# tm_install <package>...: installs what is missing, quietly; idempotent.
tm_install() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    if ! tm_sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; then
        tm_sudo apt-get update -q >/dev/null
        tm_sudo apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
    fi
}

# tm_install_lists <list name>...: installs the packages of scripts/deps/<name>.txt.
tm_install_lists() {
    local files=()
    local n
    for n in "$@"; do files+=("$TM_ROOT/scripts/deps/$n.txt"); done
    # shellcheck disable=SC2046
    tm_install $(tm_packages "${files[@]}")
}

# tm_install_host: what a native build and its tests need: every list of
# scripts/deps but the target's (mipsel*), then every hook but the target's,
# which changes apt's architectures.
tm_install_host() {
    local lists=()
    local f
    for f in "$TM_ROOT"/scripts/deps/*.txt; do
        case $(basename "$f" .txt) in mipsel*) continue ;; esac
        lists+=("$(basename "$f" .txt)")
    done
    tm_install_lists "${lists[@]}"
    for f in "$TM_ROOT"/scripts/deps/*.sh; do
        [ -e "$f" ] || continue
        [ "$(basename "$f")" = mipsel.sh ] && continue
        bash "$f"
    done
}

# tm_configure <build folder> [cmake argument]...: the tree of scripts/test,
# with warnings as errors and the tests.
tm_configure() {
    local build="$1"
    shift
    cmake -G Ninja -S "$TM_ROOT" -B "$build" -DTM_WERROR=ON -DTM_TESTS=ON "$@" >/dev/null
}

tm_jobs() { nproc 2>/dev/null || echo 4; }
