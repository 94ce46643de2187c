#include "network/client/net_machine_name.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "network/system/net_logging.h"

bool net_machine_name::is_interface_name(const char *name)
{
    return name != nullptr && name[0] != '\0' && strlen(name) < interface_capacity;
}

void net_machine_name::describe(net_function &queries, const char *wanted, char *text, size_t size)
{
    char name[interface_capacity];
    snprintf(name, sizeof name, "%s", wanted);
    uint8_t mac[6];
    if (choose_interface(name, sizeof name) && queries.get_if_mac(name, mac))
        snprintf(text, size, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                 mac[5]);
    else
        snprintf(text, size, "%s", unnamed_text);
}

// The named interface, or the first that is up, not loopback and has a hardware address: its
// name in `name`. false when there is none. The choice is logged when it differs from the one
// logged before.
bool net_machine_name::choose_interface(char *name, size_t size)
{
    if (net_function::has_interface(name)) return true;
    char chosen[interface_capacity] = "";
    const bool found = net_function::find_hardware_interface(chosen, sizeof chosen);
    if (!choice_logged || strcmp(chosen, logged_choice) != 0) {
        if (found) {
            log_printf("interface %s not found: %s, the first interface up with a hardware address, "
                       "names this machine",
                       name, chosen);
        } else {
            log_printf("interface %s not found, nor any other up with a hardware address: this "
                       "machine is named 00:00:00:00:00:00",
                       name);
        }
        memcpy(logged_choice, chosen, sizeof logged_choice);
        choice_logged = true;
    }
    if (found) snprintf(name, size, "%s", chosen);
    return found;
}
