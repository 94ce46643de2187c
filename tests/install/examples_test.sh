#!/bin/sh
# Builds the examples as libnetlayer-dev ships them, against that package alone (extracted by
# package_build.sh), every warning an error; each prints its usage and sends nothing when run
# without arguments, and the two whose peers may listen on any port run against a peer on
# loopback.
# Usage: examples_test.sh OUT_DIR CXX
set -eu
out=$1 cxx=$2
dev=$out/libnetlayer-dev
examples=$dev/usr/share/doc/libnetlayer-dev/examples
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
programs="master_client transfer_pool web_results byte_command enum_query ip_search report_sender"

for program in $programs; do
    [ -f "$examples/$program.cpp" ] || fail "libnetlayer-dev lacks the example $program.cpp"
done
cmake -S "$examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$dev/usr" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; fail "configuring the examples"; }
found=$(sed -n 's/^netlayer_DIR:PATH=//p' "$work/build/CMakeCache.txt")
case $found in "$dev"/*) ;; *) fail "find_package found netlayer in '$found', not in the package" ;; esac
cmake --build "$work/build" >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; fail "building the examples"; }

for program in $programs; do
    status=0
    "$work/build/$program" >"$work/out" 2>"$work/err" || status=$?
    [ "$status" = 2 ] || fail "$program without arguments: status $status, not 2"
    grep -q '^usage: ' "$work/err" || fail "$program without arguments printed no usage: $(cat "$work/err")"
    [ ! -s "$work/out" ] || fail "$program without arguments wrote to standard output"
done

# Peers on loopback: a report collector that checks the frame, and a byte-command service that
# answers the command byte with it and its double, then closes.
cat >"$work/peers.py" <<'PY'
import socket, struct, sys, threading

def crc16(data):  # CRC-16/GENIBUS, as the frames carry it
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc ^ 0xFFFF

udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
udp.settimeout(30)
tcp = socket.socket()
tcp.bind(("127.0.0.1", 0))
tcp.listen(1)
tcp.settimeout(30)
print(udp.getsockname()[1], tcp.getsockname()[1], flush=True)

def serve_command():
    connection, _ = tcp.accept()
    command = connection.recv(1)[0]
    connection.sendall(bytes([command, (command * 2) % 256]))
    connection.close()

threading.Thread(target=serve_command, daemon=True).start()
datagram = udp.recv(2048)
crc, length, serial = struct.unpack(">HHH", datagram[:6])
payload = datagram[6:6 + length]
ok = (len(datagram) == 6 + 266 and length == 266 and crc == crc16(payload) and payload[8] == 192
      and payload[9] == 5 and payload[10:].rstrip(b"\0") == b"disk full")
print("report ok" if ok else "report wrong: %r" % datagram, flush=True)
PY
command -v python3 >/dev/null 2>&1 || fail "python3 is not installed (scripts/install-deps.sh --test)"
python3 "$work/peers.py" >"$work/peers.out" 2>&1 &
peers=$!
for _ in $(seq 100); do [ -s "$work/peers.out" ] && break; sleep 0.1; done
read -r udp_port tcp_port <"$work/peers.out" || fail "the peers did not start: $(cat "$work/peers.out")"
"$work/build/byte_command" 127.0.0.1 "$tcp_port" 21 >"$work/command.out" 2>"$work/command.err" ||
    { cat "$work/command.err" >&2; fail "byte_command against the loopback service"; }
grep -qx 'command 21, answer bytes: 21 42' "$work/command.out" || fail "byte_command printed: $(cat "$work/command.out")"
"$work/build/report_sender" 127.0.0.1 "$udp_port" 5 disk full >"$work/report.out" 2>&1 ||
    { cat "$work/report.out" >&2; fail "report_sender"; }
wait "$peers" || true
grep -qx 'report ok' "$work/peers.out" || fail "the collector saw: $(cat "$work/peers.out")"
echo "examples built against libnetlayer-dev; byte_command and report_sender ran against loopback peers"
