#!/bin/sh
# Lints the man pages: mandoc's warnings and errors fail the test (its style notes do not).
# Usage: man_lint_test.sh PAGE...
if ! command -v mandoc >/dev/null 2>&1; then
    echo "SKIPPED: mandoc is not installed (scripts/install-deps.sh installs it)" >&2
    exit 77
fi
status=0
for page in "$@"; do
    mandoc -Tlint -Wwarning "$page" || status=1
done
[ $status = 0 ] && echo "man pages clean: $*"
exit $status
