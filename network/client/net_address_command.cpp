#include "network/client/net_address_command.h"

#include <stdio.h>

int net_run_address_command(const char *command, net_address_command_output *out)
{
    // NOLINTNEXTLINE(cert-env33-c): the address command is the operator's own shell command.
    FILE *output = popen(command, "re");
    if (output == nullptr) return -1;
    char word[sizeof out->host] = "";
    int port = 0;
    int timeout_seconds = 0;
    static_assert(sizeof word == 128, "the scan width below is the host field's");
    // NOLINTNEXTLINE(cert-err34-c): the operator's own command's output, not the network's.
    int fields = fscanf(output, "%127s%d%d", word, &port, &timeout_seconds);
    if (pclose(output) == -1) return -1;
    if (fields < 0) return 0;  // no output at all
    if (fields >= 1) snprintf(out->host, sizeof out->host, "%s", word);
    if (fields >= 2) out->port = port;
    if (fields >= 3) out->timeout_seconds = timeout_seconds;
    return fields;
}
