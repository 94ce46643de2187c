/*
 * Wraps interface ioctls, the interface list, the host name and resolver calls in small helpers.
 * Results go into the caller's buffer or into this object's own `name`, `host_entry` and
 * `resolver_buffer`, so a returned pointer holds only until the next call that refills the same
 * member. get_host_name and get_name_info share `name`. resolve_host records `resolver_error`,
 * which resolve_failure turns into text.
 */
#include "network/system/net_function.h"

#include <errno.h>
#include <stdio.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "network/system/net_logging.h"

static const char source_path[] = "network/system/net_function";

namespace {

// One interface request on `fd`; 0 on failure, reported when `report` is set.
int interface_request_on(int fd, const char *interface_name, unsigned long request,
                         struct ifreq *answer, bool report)
{
    memset(answer, 0, sizeof *answer);
    answer->ifr_addr.sa_family = AF_INET;
    // The memset beforehand plus the IFNAMSIZ - 1 limit keep the name NUL-terminated; a longer
    // name is cut.
    strncpy(answer->ifr_name, interface_name, IFNAMSIZ - 1);
    if (ioctl(fd, request, answer) == -1) {
        if (report) NET_ERROR_REPORT();
        return 0;
    }
    return 1;
}

// One interface request; 0 (reported) on failure, the socket closed either way.
int interface_request(const char *interface_name, unsigned long request, struct ifreq *answer)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        NET_ERROR_REPORT();
        return 0;
    }
    // Failures are reported here, and the socket is closed whatever the result.
    int result = interface_request_on(fd, interface_name, request, answer, true);
    close(fd);
    return result;
}

// Up, not loopback, and a hardware address that is not all zeros.
bool names_this_machine(int fd, const char *interface_name)
{
    struct ifreq answer;
    if (!interface_request_on(fd, interface_name, SIOCGIFFLAGS, &answer, false)) return false;
    // Flags and hardware address share one union in `answer`, so the flags are tested before the
    // second request overwrites them.
    if (!(answer.ifr_flags & IFF_UP) || (answer.ifr_flags & IFF_LOOPBACK)) return false;
    if (!interface_request_on(fd, interface_name, SIOCGIFHWADDR, &answer, false)) return false;
    static const char zeros[6] = {};
    // Only the first six bytes, an Ethernet-sized address, are compared.
    return memcmp(answer.ifr_hwaddr.sa_data, zeros, sizeof zeros) != 0;
}

}  // namespace

int net_function::get_if_address(const char *interface_name, uint8_t *out)
{
    struct ifreq answer;
    if (!interface_request(interface_name, SIOCGIFADDR, &answer)) return 0;
    const struct sockaddr_in *address = reinterpret_cast<const struct sockaddr_in *>(&answer.ifr_addr);
    memcpy(out, &address->sin_addr, 4);
    return 1;
}

int net_function::get_if_mac(const char *interface_name, uint8_t *out)
{
    struct ifreq answer;
    if (!interface_request(interface_name, SIOCGIFHWADDR, &answer)) return 0;
    memcpy(out, answer.ifr_hwaddr.sa_data, 6);
    return 1;
}

bool net_function::has_interface(const char *interface_name)
{
    return if_nametoindex(interface_name) != 0;
}

bool net_function::find_hardware_interface(char *out, size_t size)
{
    struct if_nameindex *interfaces = if_nameindex();
    if (interfaces == nullptr) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool found = false;
    // The list ends at the entry whose index is 0. If the socket could not be made, no interface
    // is tried and the result is false. The first interface that qualifies, in list order, wins.
    for (struct if_nameindex *i = interfaces; fd != -1 && !found && i->if_index != 0; ++i) {
        if (!names_this_machine(fd, i->if_name)) continue;
        // snprintf cuts a name longer than size - 1 but still terminates it.
        snprintf(out, size, "%s", i->if_name);
        found = true;
    }
    if (fd != -1) close(fd);
    if_freenameindex(interfaces);
    return found;
}

const char *net_function::get_host_name()
{
    memset(name, 0, sizeof name);
    // Passing size - 1 after the memset leaves a final NUL even when gethostname cuts the name
    // without one.
    if (gethostname(name, sizeof name - 1) != 0) {
        NET_ERROR_REPORT();
        strcpy(name, "127.0.0.1");
    }
    return name;
}

char **net_function::resolve_host(const char *host)
{
    memset(&host_entry, 0, sizeof host_entry);
    memset(resolver_buffer, 0, sizeof resolver_buffer);
    struct hostent *result = nullptr;
    int lookup_error = 0;
    // The reentrant call builds the entry inside `host_entry` and `resolver_buffer`, so the
    // returned address list points into these members. A failure that reports code 0 is stored as
    // HOST_NOT_FOUND, so resolve_failure never gives "" after a failure.
    if (gethostbyname_r(host, &host_entry, resolver_buffer, sizeof resolver_buffer, &result,
                        &lookup_error) != 0 ||
        result == nullptr) {
        resolver_error = lookup_error != 0 ? lookup_error : HOST_NOT_FOUND;
        return nullptr;
    }
    resolver_error = 0;
    return result->h_addr_list;
}

// The resolver's code in the words getaddrinfo uses for it, as other programs say it.
const char *net_function::resolve_failure() const
{
    switch (resolver_error) {
    case 0: return "";
    case HOST_NOT_FOUND: return gai_strerror(EAI_NONAME);
    case TRY_AGAIN: return gai_strerror(EAI_AGAIN);
    case NO_DATA: return gai_strerror(EAI_NODATA);
    default: return gai_strerror(EAI_FAIL);
    }
}

uint32_t net_function::get_sock_address(int socket)
{
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    socklen_t length = sizeof address;
    // The result of getsockname is not checked: on failure the zeroed address makes the return 0.
    getsockname(socket, reinterpret_cast<struct sockaddr *>(&address), &length);
    return address.sin_addr.s_addr;
}

const char *net_function::get_name_info(const struct sockaddr_in *address)
{
    memset(name, 0, sizeof name);
    if (getnameinfo(reinterpret_cast<const struct sockaddr *>(address), sizeof *address, name,
                    sizeof name, nullptr, 0, 0) != 0) {
        NET_ERROR_REPORT();
        return nullptr;
    }
    return name;
}

int net_function::log_address(uint32_t address)
{
    uint8_t bytes[4];
    memcpy(bytes, &address, 4);
    return log_printf("%d.%d.%d.%d", bytes[0], bytes[1], bytes[2], bytes[3]);
}
