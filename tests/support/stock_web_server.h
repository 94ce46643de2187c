// Web servers people run, as Debian ships them: nginx, Apache 2 and lighttpd with their stock
// configs (mirrored in stock_web_servers/*.conf, where each says what differs from stock), for
// tests in their own network and mount namespaces. Each serves three name-based sites on port
// 80 and, over TLS, on port 443 of stock_site_address:
//   alpha.test  /doc.txt          stock_site_document("alpha.test")
//               /big.bin          stock_site_large_file()
//               /old.txt          302 to /doc.txt
//               /other-scheme.txt 302 to /doc.txt of alpha.test over the other scheme
//               anything else     404
//   beta.test   /doc.txt          stock_site_document("beta.test")
//   any other name (no Host line, an address): the default site, /doc.txt being
//               stock_site_document("default")
// Over TLS each name has its own certificate signed by the test CA (test_certificate
// "ca.pem"), picked by SNI; the default site has "server.pem". The names reach the address
// through an /etc/hosts of this process's own mount namespace.
#pragma once

#include <sys/types.h>

#include <string>

enum class stock_server { nginx, apache2, lighttpd };

// "nginx", "apache2", "lighttpd": the Debian package's program name.
const char *stock_server_name(stock_server kind);

// The namespace's own address (eth0 of the test namespace), where alpha.test and beta.test point.
extern const char stock_site_address[];

// The text of /doc.txt on `site` ("alpha.test", "beta.test" or "default"): a different one each.
std::string stock_site_document(const std::string &site);
// /big.bin of alpha.test: a few MB of every byte value, NULs and bare CRs and LFs included.
const std::string &stock_site_large_file();

// Makes the test CA the only one the system trusts (/etc/ssl/certs, where clients without a CA
// file of their own look), for this process and its children, in their own mount namespace:
// a client that follows a redirect from HTTP to HTTPS checks the certificate against the
// system's CAs. false when it could not be done.
bool trust_only_the_test_ca();

class stock_web_server {
public:
    // Writes the sites into a fresh directory, names alpha.test and beta.test, starts the
    // server as root (its own config: stock_web_server.sh) and waits until ports 80 and 443
    // take connections (at most 60 s: Apache takes seconds on a loaded machine), or the
    // server ended. The test process becomes a child subreaper, so that no worker the server
    // started can outlive the test.
    explicit stock_web_server(stock_server kind);
    // Ends the server by its pid (SIGTERM; SIGKILL when it has not ended within 20 s), and any
    // of its workers left behind; removes the site directory.
    ~stock_web_server();
    stock_web_server(const stock_web_server &) = delete;
    stock_web_server &operator=(const stock_web_server &) = delete;

    // false when the server did not start or never took connections on both ports.
    bool serving() const { return answering; }
    // What the server said on its standard error and in its error log: why it did not start.
    std::string log() const;

private:
    stock_server kind;
    std::string dir;
    pid_t server = -1;
    bool answering = false;
};
