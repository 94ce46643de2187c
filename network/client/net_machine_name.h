// How a connection names this machine: by the hardware address of a network interface, as
// "XX:XX:XX:XX:XX:XX" (the master client asks the enumeration service for its satellite ID by
// it). The interface is the one the owner named, "eth0" unless named otherwise. On a machine
// without it (Debian names them ens*, enp*) the first interface, in the system's order, that is
// up, is not loopback and has a hardware address names the machine instead, and a line says
// which: once, and again only when the choice changes.
//
// Used by the connection thread alone, at each connect attempt.
#pragma once

#include <stddef.h>

#include "network/system/net_function.h"

class net_machine_name {
public:
    // An interface name and its NUL (IF_NAMESIZE).
    static constexpr size_t interface_capacity = 16;
    static constexpr const char *unnamed_text = "00:00:00:00:00:00";

    // true when an interface could have this name: not null, not empty, at most 15 characters.
    static bool is_interface_name(const char *name);

    // The hardware address of the interface `wanted` (or of the one taken in its place) as
    // "XX:XX:XX:XX:XX:XX" in `text` (`size` bytes, at least 18); "00:00:00:00:00:00" when
    // there is no such interface or its address could not be read (an error report of
    // `queries`, whose get_if_mac reads it).
    void describe(net_function &queries, const char *wanted, char *text, size_t size);

private:
    bool choose_interface(char *name, size_t size);

    char logged_choice[interface_capacity] = "";  // the interface taken in place of the named one
    bool choice_logged = false;
};
