#include "support/udp_table.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
// how many there were. A line: "sl local_address rem_address st tx_queue:rx_queue tr:when
// retrnsmt uid timeout inode ref pointer drops", the addresses as hex "ADDRESS:PORT". The
// kernel writes the table in pieces, so a socket can show twice when others come and go in
// between (tests run in parallel): each socket, known by its inode, counts once.
template <typename Each>
int for_each_bound(int port, Each each)
{
    char wanted[8];
    snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);  // the heading
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        std::istringstream stream(line);
        std::vector<std::string> fields;
        for (std::string field; stream >> field;) fields.push_back(field);  // padded with blanks
        if (fields.size() < 13) continue;
        const std::string &local = fields[1], &queues = fields[4], &inode = fields[9];
        if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
        size_t colon = queues.find(':');
        if (colon == std::string::npos || !seen.insert(inode).second) continue;
        each(strtol(queues.c_str() + colon + 1, nullptr, 16), atol(fields.back().c_str()));
    }
    return static_cast<int>(seen.size());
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
