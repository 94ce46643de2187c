// Where an HTTP fetch goes, and where a redirect takes it: pure code, no I/O. A target is a
// scheme (http or https), a host, a port and a path; a Location header's value is resolved
// against it, and the redirect rule says whether a fetch may follow it.
//
// The redirect rule: at most max_redirects redirects per fetch, never from HTTPS to plain
// HTTP (a secured fetch must not end up in clear text), and the new path must fit where the
// caller keeps it.
#pragma once

#include <stddef.h>

struct net_http_target {
    static constexpr int host_capacity = 128;  // 127 characters and a NUL, as a connect takes
    static constexpr int path_capacity = 400;  // leaves room in the request for the rest
    static constexpr int max_redirects = 5;
    bool https = false;
    char host[host_capacity] = "";
    int port = 80;
    char path[path_capacity] = "";

    enum redirect_verdict {
        REDIRECT_FOLLOW = 0,          // `next` is where it leads
        REDIRECT_TOO_MANY = 1,        // max_redirects were followed already
        REDIRECT_UNREADABLE = 2,      // no Location that leads anywhere this client can go
        REDIRECT_TO_PLAIN_HTTP = 3,   // from HTTPS to HTTP: refused
        REDIRECT_PATH_TOO_LONG = 4,   // the new path does not fit the caller's room
    };

    // The redirect statuses whose Location a fetch may follow.
    static bool is_redirect(int status);
    // 80 for HTTP, 443 for HTTPS.
    static int default_port(bool https) { return https ? 443 : 80; }
    // Sets the target; false when a text does not fit (never cut).
    bool set(bool https, const char *host, int port, const char *path);
    // Where `location` (a Location header's value, a URI reference) leads from this target,
    // into `next`, resolved as RFC 3986 section 5.2 gives it: an absolute "http://" or
    // "https://" URL (host, optional ":port", path), a "//host/..." one (same scheme), an
    // absolute path, a relative one merged with this document's, or a query alone; "." and
    // ".." segments removed, the fragment dropped, an empty path asked for as "/". false for
    // anything else (another scheme, a scheme without a host, a user name, an IPv6 address)
    // or a part that does not fit; `next` is then unchanged.
    bool follow(const char *location, net_http_target *next) const;
    // The redirect rule, for a redirect to `location` after `followed` redirects of this
    // fetch, with room for a path of `path_room` characters: REDIRECT_FOLLOW with `next` set,
    // or why the fetch may not follow it (`next` then unchanged).
    redirect_verdict redirect(const char *location, int followed, size_t path_room,
                              net_http_target *next) const;
    // Why a redirect to `location` is not followed, in words ("more than 5 redirects"), into
    // `out`; `path_room` as given to redirect. "" for REDIRECT_FOLLOW.
    static void describe_redirect(redirect_verdict verdict, const char *location,
                                  size_t path_room, char *out, size_t size);
};
