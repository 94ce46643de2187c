// The UDP state of the test's network namespace, as the kernel shows it in /proc/net.
#pragma once

#include <string>

// A counter of /proc/net/snmp's Udp lines ("InDatagrams" counts the datagrams that sockets
// took with a receive call; "RcvbufErrors" the ones dropped for a full buffer); -1 when absent.
long udp_counter(const std::string &name);

// True while some socket of the namespace is bound to `port`.
bool udp_port_bound(int port);

// True when every socket bound to `port` has an empty receive queue: whatever was sent to the
// port has been taken by its owner. False also when no socket is bound to it.
bool udp_port_drained(int port);

// The datagrams the kernel dropped for the sockets bound to `port` (the "drops" column of
// /proc/net/udp, summed); -1 when no socket is bound to it.
long udp_port_drops(int port);
