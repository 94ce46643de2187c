#!/bin/sh
# Builds the library's API reference from its public headers with doxygen, into OUT_DIR/html
# (build/docs/html): open OUT_DIR/html/index.html. Any doxygen warning fails the run.
# Installs doxygen when missing. Usage: scripts/docs.sh [OUT_DIR]
set -e
cd "$(dirname "$0")/.."
out=${1:-build/docs}
scripts/install-deps.sh doxygen
mkdir -p "$out"
version=$(sed -n 's/^project(netlayer VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
{
    cat docs/Doxyfile
    echo "OUTPUT_DIRECTORY = $out"
    echo "PROJECT_NUMBER = $version"
    echo "WARN_LOGFILE = $out/warnings.log"
} | doxygen - >"$out/doxygen.log" 2>&1 || {
    cat "$out/doxygen.log" "$out/warnings.log" >&2 2>/dev/null
    echo "docs: doxygen failed (warnings are errors)" >&2
    exit 1
}
if [ -s "$out/warnings.log" ]; then
    cat "$out/warnings.log" >&2
    echo "docs: doxygen warned (warnings are errors)" >&2
    exit 1
fi
echo "API reference: $out/html/index.html"
