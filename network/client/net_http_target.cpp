#include "network/client/net_http_target.h"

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

// A part of a URI reference; `defined` tells an empty part from a missing one.
struct part {
    const char *at = "";
    size_t length = 0;
    bool defined = false;
};

// The parts of a URI reference (RFC 3986, appendix B); the fragment is left out, as it is
// the client's own business.
struct reference {
    part scheme;
    part authority;
    part path;
    part query;
};

// Up to the first of `stops` (or `end`).
const char *scan_to(const char *from, const char *end, const char *stops)
{
    while (from < end && strchr(stops, *from) == nullptr) ++from;
    return from;
}

reference split_reference(const char *text)
{
    reference r;
    const char *end = text + strlen(text);
    const char *at = text;
    const char *colon = scan_to(text, end, ":/?#");
    if (colon < end && *colon == ':' && colon > text) {
        r.scheme = {text, static_cast<size_t>(colon - text), true};
        at = colon + 1;
    }
    if (end - at >= 2 && at[0] == '/' && at[1] == '/') {
        const char *authority_end = scan_to(at + 2, end, "/?#");
        r.authority = {at + 2, static_cast<size_t>(authority_end - at - 2), true};
        at = authority_end;
    }
    const char *path_end = scan_to(at, end, "?#");
    r.path = {at, static_cast<size_t>(path_end - at), true};
    if (path_end < end && *path_end == '?') {
        const char *query_end = scan_to(path_end + 1, end, "#");
        r.query = {path_end + 1, static_cast<size_t>(query_end - path_end - 1), true};
    }
    return r;
}

bool starts_with(const char *text, size_t length, const char *prefix)
{
    const size_t n = strlen(prefix);
    return length >= n && memcmp(text, prefix, n) == 0;
}

bool is_exactly(const char *text, size_t length, const char *whole)
{
    return length == strlen(whole) && memcmp(text, whole, length) == 0;
}

// RFC 3986, section 5.2.4: `in` (changed in place) without its "." and ".." segments, into
// `out` of `size` bytes; false when it does not fit.
bool remove_dot_segments(char *in, size_t n, char *out, size_t size)
{
    size_t o = 0;
    size_t i = 0;
    while (i < n) {
        char *rest = in + i;
        const size_t left = n - i;
        if (starts_with(rest, left, "../")) {
            i += 3;
        } else if (starts_with(rest, left, "./") || starts_with(rest, left, "/./")) {
            i += 2;  // "./" goes; of "/./" the "/" before the rest stays
        } else if (is_exactly(rest, left, "/.")) {
            i += 1;
            in[i] = '/';
        } else if (starts_with(rest, left, "/../") || is_exactly(rest, left, "/..")) {
            // Either way what stays is "/" and the rest: the last '/' or the last '.' made one.
            i += left == 3 ? 2 : 3;
            in[i] = '/';
            while (o > 0 && out[o - 1] != '/') --o;  // the last segment goes, with its '/'
            if (o > 0) --o;
        } else if (is_exactly(rest, left, ".") || is_exactly(rest, left, "..")) {
            i = n;
        } else {
            size_t segment = 1;
            while (segment < left && rest[segment] != '/') ++segment;
            if (o + segment >= size) return false;
            memcpy(out + o, rest, segment);
            o += segment;
            i += segment;
        }
    }
    out[o] = '\0';
    return true;
}

}  // namespace

bool net_http_target::follow(const char *location, net_http_target *next) const
{
    const reference r = split_reference(location);
    net_http_target to = *this;
    // This document's own path and query.
    const size_t base_path_length = strcspn(path, "?");
    const part base_query = {path + base_path_length + 1,
                             path[base_path_length] == '?' ? strlen(path) - base_path_length - 1 : 0,
                             path[base_path_length] == '?'};
    // The path to resolve, and the query that goes with it (RFC 3986, section 5.2.2).
    // Dot segments may make a long reference short: room for what a Location can hold.
    char joined[2048];
    part query = r.query;
    int n;
    if (r.scheme.defined) {
        const bool plain = r.scheme.length == 4 && strncasecmp(r.scheme.at, "http", 4) == 0;
        const bool secure = r.scheme.length == 5 && strncasecmp(r.scheme.at, "https", 5) == 0;
        if (!plain && !secure) return false;  // another scheme
        to.https = secure;
    }
    if (r.scheme.defined || r.authority.defined) {
        // Another server: without an authority there is no host to ask ("http:g").
        if (!r.authority.defined || !read_authority(r.authority.at, r.authority.length, &to))
            return false;
        n = snprintf(joined, sizeof joined, "%.*s", static_cast<int>(r.path.length), r.path.at);
    } else if (r.path.length == 0) {
        n = snprintf(joined, sizeof joined, "%.*s", static_cast<int>(base_path_length), path);
        if (!query.defined) query = base_query;
    } else if (r.path.at[0] == '/') {
        n = snprintf(joined, sizeof joined, "%.*s", static_cast<int>(r.path.length), r.path.at);
    } else {
        // Merged with this document's directory: its path up to the last '/'.
        size_t directory = base_path_length;
        while (directory > 0 && path[directory - 1] != '/') --directory;
        if (directory == 0 && base_path_length > 0) return false;  // no absolute path to merge
        n = snprintf(joined, sizeof joined, "%s%.*s%.*s", directory == 0 ? "/" : "",
                     static_cast<int>(directory), path, static_cast<int>(r.path.length),
                     r.path.at);
    }
    if (n < 0 || static_cast<size_t>(n) >= sizeof joined) return false;
    char resolved[path_capacity];
    if (!remove_dot_segments(joined, static_cast<size_t>(n), resolved, sizeof resolved))
        return false;
    // An empty path asks for the server's root.
    n = snprintf(to.path, sizeof to.path, "%s%s%.*s", resolved[0] == '\0' ? "/" : resolved,
                 query.defined ? "?" : "", static_cast<int>(query.length), query.at);
    if (n < 0 || static_cast<size_t>(n) >= sizeof to.path) return false;
    *next = to;
    return true;
}

net_http_target::redirect_verdict net_http_target::redirect(const char *location, int followed,
                                                            size_t path_room,
                                                            net_http_target *next) const
{
    net_http_target to;
    if (followed >= max_redirects) return REDIRECT_TOO_MANY;
    // An empty Location is none: it would only lead back here.
    if (location[0] == '\0' || !follow(location, &to)) return REDIRECT_UNREADABLE;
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
