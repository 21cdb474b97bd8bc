#!/usr/bin/env bash
# Generates de_DE.UTF-8 when it is missing; quiet when it is there. The
# expression tests skip with a reason when it cannot be generated.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

case "$(locale -a 2>/dev/null)" in *de_DE.utf8*) exit 0 ;; esac
if ! command -v localedef >/dev/null; then
    echo "locales: localedef missing, de_DE.UTF-8 not generated" >&2
    exit 0
fi
echo "generating locale de_DE.UTF-8"
tm_sudo localedef -i de_DE -c -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 ||
    echo "locales: de_DE.UTF-8 could not be generated" >&2
