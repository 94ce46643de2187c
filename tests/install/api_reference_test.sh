#!/bin/sh
# Builds the API reference as scripts/docs.sh does: any doxygen warning about the public
# headers fails the test.
# Usage: api_reference_test.sh SOURCE_DIR OUT_DIR
set -eu
source=$1 out=$2
if ! command -v doxygen >/dev/null 2>&1; then
    echo "SKIPPED: doxygen is not installed (scripts/install-deps.sh --test installs it)" >&2
    exit 77
fi
rm -rf "$out"
"$source/scripts/docs.sh" "$out"
for page in index.html classnet__master__client.html classnet__connect__thread.html; do
    [ -s "$out/html/$page" ] || { echo "FAILED: the reference lacks $page" >&2; exit 1; }
done
# The start page says where to begin, and leads to the classes.
grep -q 'Where to begin' "$out/html/index.html" ||
    { echo "FAILED: the reference's start page says nothing" >&2; exit 1; }
grep -q 'href="classnet__connect__thread.html"' "$out/html/index.html" ||
    { echo "FAILED: the start page leads to no class" >&2; exit 1; }
# The headers' own comments are in it, not only the declarations.
grep -q 'TCP_NODELAY' "$out/html/classnet__connect__thread.html" ||
    { echo "FAILED: the reference lacks the headers' comments" >&2; exit 1; }
