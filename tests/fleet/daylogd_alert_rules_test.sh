#!/bin/sh
# The alerting rules shipped for daylogd: valid for Prometheus (promtool check rules) and right
# on the cases of their unit tests (promtool test rules).
# Usage: daylogd_alert_rules_test.sh RULES UNIT_TESTS
set -u
rules=$1 unit_tests=$2
if ! command -v promtool >/dev/null 2>&1; then
    echo "SKIPPED: promtool is not installed (Debian package prometheus; scripts/install-deps.sh --test)" >&2
    exit 77
fi
promtool check rules "$rules" || { echo "FAILED: promtool check rules $rules" >&2; exit 1; }
promtool test rules "$unit_tests" || { echo "FAILED: promtool test rules $unit_tests" >&2; exit 1; }
