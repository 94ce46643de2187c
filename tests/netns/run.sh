#!/bin/sh
# Runs a test command in fresh network and mount namespaces, so that tests on fixed ports,
# fixed paths, eth0 or a broadcast neither collide with each other nor touch the machine.
# Inside: loopback up; eth0 (a veth with the fixed MAC 02:00:00:00:00:01, 10.77.0.1/24) as
# the default route; tmpfs over /run (and so /var/run), /home/disk1 (with etc/center made) and
# /home/disk9.
# Without root the namespaces cannot be made: listing still works, each test is skipped (77).
for argument in "$@"; do
    if [ "$argument" = "--gtest_list_tests" ]; then exec "$@"; fi
done
if [ "$(id -u)" != 0 ] || ! unshare --net --mount true 2>/dev/null; then
    echo "SKIPPED: this test needs root to make its own network and mount namespaces" >&2
    exit 77
fi
exec unshare --net --mount --fork sh "$(dirname "$0")/setup.sh" "$@"
