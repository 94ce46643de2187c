#!/bin/sh
# Builds everything and runs the whole test suite (unit and integration tests).
# Tests that need their own network namespace run as root and are skipped otherwise.
set -e
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test
cmake --workflow --preset default
