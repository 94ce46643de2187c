#include "network/client/net_http_target.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

bool net_http_target::is_redirect(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool net_http_target::set(bool secure, const char *name, int number, const char *document)
{
    if (strlen(name) >= sizeof host || strlen(document) >= sizeof path) return false;
    https = secure;
    snprintf(host, sizeof host, "%s", name);
    port = number;
    snprintf(path, sizeof path, "%s", document);
    return true;
}

namespace {

// "host[:port]" of an authority, into the target; false for a user name, an IPv6 literal,
// a bad port or a name that does not fit.
bool read_authority(const char *text, size_t length, net_http_target *to)
{
    if (length == 0 || memchr(text, '@', length) != nullptr || text[0] == '[') return false;
    const char *colon = static_cast<const char *>(memchr(text, ':', length));
    size_t name_length = colon != nullptr ? static_cast<size_t>(colon - text) : length;
    if (name_length == 0 || name_length >= sizeof to->host) return false;
    if (colon != nullptr && colon + 1 < text + length) {
        long port = 0;
        for (const char *c = colon + 1; c < text + length; ++c) {
            if (*c < '0' || *c > '9') return false;
            port = port * 10 + (*c - '0');
            if (port > 65535) return false;
        }
        if (port == 0) return false;
        to->port = static_cast<int>(port);
    } else {
        to->port = net_http_target::default_port(to->https);
    }
    memcpy(to->host, text, name_length);
    to->host[name_length] = '\0';
    return true;
}

}  // namespace

bool net_http_target::follow(const char *location, net_http_target *next) const
{
    size_t length = strcspn(location, "#");  // the fragment is the client's own business
    if (length == 0) return false;
    net_http_target to = *this;
    const char *rest = location;
    const char *end = location + length;
    if (strncasecmp(rest, "http://", 7) == 0 || strncasecmp(rest, "https://", 8) == 0) {
        to.https = tolower(rest[4]) == 's';
        rest += to.https ? 8 : 7;
    } else if (strncmp(rest, "//", 2) == 0) {
        rest += 2;
    } else if (memchr(rest, ':', strcspn(rest, "/?")) != nullptr) {
        return false;  // another scheme
    } else {
        rest = nullptr;  // a reference on the same server
    }
    char joined[path_capacity];
    if (rest != nullptr) {
        size_t authority = strcspn(rest, "/?#");
        if (rest + authority > end) authority = static_cast<size_t>(end - rest);
        if (!read_authority(rest, authority, &to)) return false;
        rest += authority;
        int n = snprintf(joined, sizeof joined, "%s%.*s", *rest == '/' ? "" : "/",
                         static_cast<int>(end - rest), rest);
        if (n < 0 || static_cast<size_t>(n) >= sizeof joined) return false;
    } else if (location[0] == '/') {
        if (length >= sizeof joined) return false;
        memcpy(joined, location, length);
        joined[length] = '\0';
    } else {
        // Relative to the directory of this document (its path up to the last '/').
        size_t directory = strcspn(path, "?");
        while (directory > 0 && path[directory - 1] != '/') --directory;
        int n = snprintf(joined, sizeof joined, "%.*s%.*s", static_cast<int>(directory), path,
                         static_cast<int>(length), location);
        if (directory == 0 || n < 0 || static_cast<size_t>(n) >= sizeof joined) return false;
    }
    snprintf(to.path, sizeof to.path, "%s", joined);
    *next = to;
    return true;
}

net_http_target::redirect_verdict net_http_target::redirect(const char *location, int followed,
                                                            size_t path_room,
                                                            net_http_target *next) const
{
    net_http_target to;
    if (followed >= max_redirects) return REDIRECT_TOO_MANY;
    if (!follow(location, &to)) return REDIRECT_UNREADABLE;
    if (https && !to.https) return REDIRECT_TO_PLAIN_HTTP;
    if (strlen(to.path) > path_room) return REDIRECT_PATH_TOO_LONG;
    *next = to;
    return REDIRECT_FOLLOW;
}

void net_http_target::describe_redirect(redirect_verdict verdict, const char *location,
                                        size_t path_room, char *out, size_t size)
{
    switch (verdict) {
    case REDIRECT_TOO_MANY: snprintf(out, size, "more than %d redirects", max_redirects); break;
    case REDIRECT_UNREADABLE: snprintf(out, size, "cannot follow Location \"%s\"", location); break;
    case REDIRECT_TO_PLAIN_HTTP:
        snprintf(out, size, "redirect from HTTPS to HTTP refused: %s", location);
        break;
    case REDIRECT_PATH_TOO_LONG:
        snprintf(out, size, "redirect to a path longer than %zu characters", path_room);
        break;
    default: snprintf(out, size, "%s", ""); break;
    }
}
