// The real node exporter (Debian's prometheus-node-exporter) with only its textfile collector,
// on 127.0.0.1:9100, for tests in their own network namespace.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/exposition.h"

constexpr char node_exporter_path[] = "/usr/bin/prometheus-node-exporter";
constexpr int node_exporter_port = 9100;

// The exporter as user nobody, reading `directory`, its output in `output`; ended by its pid
// when the object goes.
class node_exporter_process {
public:
    node_exporter_process(const std::string &directory, const std::string &output);
    ~node_exporter_process();
    node_exporter_process(const node_exporter_process &) = delete;
    node_exporter_process &operator=(const node_exporter_process &) = delete;

    // What it serves: the samples, or none when it did not answer within 20 s. `why` gets the
    // whole answer, or the exporter's output when there was none.
    exposition_samples scrape(std::string *why) const;

    pid_t pid = -1;

private:
    std::string output;
};

// The machine a packaged service's test runs on, in the test's own mount namespace: fresh
// /var/lib and /var/log, and the exporter's textfile directory root's and 0755 as its package
// makes it. Returns that directory, or "" (with the reason in `why`) when a step failed.
std::string make_exporter_machine(std::string *why);

// GET `path` from 127.0.0.1:`port`; the whole answer, or "" when there was none within 2 s.
std::string http_get(int port, const std::string &path);
