#include "support/udp_table.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

long udp_counter(const std::string &name)
{
    std::ifstream in("/proc/net/snmp");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("Udp:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name) return atol(value.c_str());
    }
    return -1;
}

namespace {

// Calls `each(receive_queue, drops)` for every socket of /proc/net/udp bound to `port`; returns
// how many there were. A line: "sl local_address rem_address st tx_queue:rx_queue ... drops",
// the addresses as hex "ADDRESS:PORT", the drops last.
template <typename Each>
int for_each_bound(int port, Each each)
{
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
        size_t colon = queues.find(':');
        if (colon == std::string::npos) continue;
        std::string field, drops;
        while (fields >> field) drops = field;  // the line is padded with blanks
        each(strtol(queues.c_str() + colon + 1, nullptr, 16), atol(drops.c_str()));
        ++count;
    }
    return count;
}

}  // namespace

bool udp_port_bound(int port)
{
    return for_each_bound(port, [](long, long) {}) > 0;
}

bool udp_port_drained(int port)
{
    bool empty = true;
    int bound = for_each_bound(port, [&](long queued, long) { empty = empty && queued == 0; });
    return bound > 0 && empty;
}

long udp_port_drops(int port)
{
    long drops = 0;
    int bound = for_each_bound(port, [&](long, long dropped) { drops += dropped; });
    return bound > 0 ? drops : -1;
}
