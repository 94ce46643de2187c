#!/bin/sh
# Installs the Debian packages a job needs, when any is missing.
# Usage: scripts/install-deps.sh [--test] [--package] [extra package ...]
#   (none)     what building the programs and the library needs
#   --test     and what the test suite needs (GoogleTest, namespaces, faketime, the tools the
#              install, package and log-consumer tests run, the node exporter that reads
#              daylogd's counters, PostgreSQL 15 for the central store's tests)
#   --package  and what building the Debian package needs
#
# Several of these packages are services (the node exporter, web servers). The tests
# run their own copies inside namespaces; the machine keeps the services it had: whatever the
# install brings is neither started (a policy-rc.d that refuses every start while apt runs,
# after which the machine's own policy-rc.d, if any, is back as it was) nor left enabled or
# running (with systemd: a unit enabled or running now that was not before is disabled or
# stopped). This holds for every package installed, whatever its name.
set -e
# libpq and zlib (found through pkg-config) for daylog-ship, the carrier into the central store.
build_packages="cmake make g++ libssl-dev pkg-config libpq-dev zlib1g-dev"
test_packages="libgtest-dev libgmock-dev iproute2 util-linux faketime python3 openssl
               mandoc pkg-config logrotate systemd dpkg-dev file lintian
               doxygen prometheus-node-exporter prometheus iptables
               nginx-light apache2 lighttpd curl postgresql-15 postgresql-client-15"
package_packages="dpkg-dev file"

packages=$build_packages
while [ $# -gt 0 ]; do
    case $1 in
    --test) packages="$packages $test_packages" ;;
    --package) packages="$packages $package_packages" ;;
    *) packages="$packages $1" ;;
    esac
    shift
done

missing=""
for package in $packages; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $package"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"

# ---- services: none started, none left enabled or running --------------------------------

policy=/usr/sbin/policy-rc.d
# The machine's own policy-rc.d waits here, renamed (the same file, untouched), while ours is
# in place.
policy_kept=$policy.install-deps-kept
policy_placed=no

# Puts the machine's own policy-rc.d back as it was, or removes ours when it had none.
restore_policy() {
    [ $policy_placed = yes ] || return 0
    if [ -e "$policy_kept" ] || [ -L "$policy_kept" ]; then
        $SUDO mv -f "$policy_kept" "$policy"
    else
        $SUDO rm -f "$policy"
    fi
    policy_placed=no
}

# While apt runs, invoke-rc.d and deb-systemd-invoke ask policy-rc.d before they start or
# restart a service: 101 means "not allowed".
refuse_service_starts() {
    if [ -e "$policy_kept" ] || [ -L "$policy_kept" ]; then
        echo "install-deps: $policy_kept is left from an interrupted run: put it back as $policy first" >&2
        exit 1
    fi
    $SUDO mkdir -p "$(dirname "$policy")"
    policy_placed=yes
    if [ -e "$policy" ] || [ -L "$policy" ]; then $SUDO mv "$policy" "$policy_kept"; fi
    printf '#!/bin/sh\n# Placed by install-deps.sh while it installs: no service starts.\nexit 101\n' |
        $SUDO tee "$policy.new" >/dev/null
    $SUDO chmod 755 "$policy.new"
    $SUDO mv -f "$policy.new" "$policy"
}

has_systemctl() { command -v systemctl >/dev/null 2>&1; }
systemd_runs() { [ -d /run/systemd/system ]; }

# Unit files enabled on this machine, one name a line (read from disk: no running systemd needed).
enabled_units() {
    has_systemctl || return 0
    systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null | awk '{ print $1 }' | sort -u
}

# Units running now, one name a line (only with a running systemd).
active_units() {
    has_systemctl && systemd_runs || return 0
    systemctl list-units --state=active --no-legend --no-pager --plain 2>/dev/null | awk '{ print $1 }' | sort -u
}

# The lines of $2 that are not in $1 (both sorted).
added_lines() {
    printf '%s\n' "$2" | grep -v '^$' | sort -u | comm -13 "$1" - || true
}

systemctl_before=no
if has_systemctl; then systemctl_before=yes; fi
work=$(mktemp -d)
trap 'restore_policy; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
enabled_units >"$work/enabled"
active_units >"$work/active"

refuse_service_starts
$SUDO apt-get update -qq
# shellcheck disable=SC2086  # one word per package
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
restore_policy

newly_enabled=$(added_lines "$work/enabled" "$(enabled_units)")
newly_active=$(added_lines "$work/active" "$(active_units)")
if [ $systemctl_before = no ] && [ -n "$newly_enabled" ]; then
    # Without systemctl before, what was enabled then is not known (links made by other
    # packages long ago look new), so nothing is undone: it is said.
    echo "install-deps: systemd came with this install; enabled now (left as they are):" \
        "$(printf '%s\n' "$newly_enabled" | tr '\n' ' ')" >&2
    newly_enabled=""
fi
for unit in $newly_enabled; do
    echo "install-deps: disabling $unit, which the install enabled"
    $SUDO systemctl disable --quiet "$unit" || echo "install-deps: could not disable $unit" >&2
done
for unit in $newly_active; do
    echo "install-deps: stopping $unit, which the install started"
    $SUDO systemctl stop "$unit" || echo "install-deps: could not stop $unit" >&2
done
