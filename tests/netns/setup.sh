#!/bin/sh
# Inside the fresh namespaces (see run.sh): build the test network and file system, then run
# the test command.
set -e
mount --make-rprivate /
mount -t tmpfs tmpfs /run
for dir in /home/disk1 /home/disk9; do
    mkdir -p "$dir"   # the empty mount point is all that is left outside
    mount -t tmpfs tmpfs "$dir"
done
mkdir -p /run/lock /home/disk1/etc/center
ip link set lo up
ip link add eth0 address 02:00:00:00:00:01 type veth peer name eth0peer
ip addr add 10.77.0.1/24 dev eth0
ip link set eth0 up
ip link set eth0peer up
ip route add default dev eth0
exec "$@"
