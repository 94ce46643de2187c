// Base of every thread class and of the report server: questions about the local machine and
// about names. Texts and resolver records are answered in buffers of the object itself, so
// each thread asks on its own object.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

class net_function {
public:
    net_function() = default;
    virtual ~net_function() = default;
    net_function(const net_function &) = delete;
    net_function &operator=(const net_function &) = delete;

    // 1 with the interface's IPv4 address (network order, 4 bytes) in `out`; 0 (error
    // report, `out` unchanged) on failure. Names longer than 15 characters are cut.
    int get_if_address(const char *interface_name, uint8_t *out);
    // 1 with the interface's hardware address (6 bytes) in `out`; 0 as above.
    int get_if_mac(const char *interface_name, uint8_t *out);
    // true when an interface of that name exists; nothing is logged either way.
    static bool has_interface(const char *interface_name);
    // The first interface, in the system's order, that is up, is not loopback and has a
    // hardware address (not all zeros): its name in `out` (`size` bytes, at least IF_NAMESIZE)
    // and true. false, nothing logged, when there is none.
    static bool find_hardware_interface(char *out, size_t size);
    // The host name, or "127.0.0.1" when it cannot be read. Never null; the same buffer each
    // call.
    const char *get_host_name();
    // Null-terminated list of 4-byte network-order addresses, valid until the next call on this
    // object; null (nothing logged) when the name does not resolve.
    char **resolve_host(const char *host);
    // Why the last resolve_host on this object found nothing, as the resolver says it
    // (getaddrinfo's text: "Name or service not known", "Temporary failure in name
    // resolution", ...); "" after a success.
    const char *resolve_failure() const;
    // The local IPv4 address (network order) the socket is bound to.
    uint32_t get_sock_address(int socket);
    // The host name of an IPv4 address, or null (error report) on failure.
    const char *get_name_info(const struct sockaddr_in *address);
    // Logs "a.b.c.d" from the address's bytes in memory order; returns what log_printf did.
    int log_address(uint32_t address);

private:
    char name[256];
    char resolver_buffer[1024];
    struct hostent host_entry;
    int resolver_error = 0;  // of the last resolve_host: the resolver's code, 0 after a success
};
