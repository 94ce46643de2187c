// A web server this project did not write: Python's http.server on 127.0.0.1:80, serving a
// directory, for tests in their own network namespace. Stopped (SIGTERM) on destruction.
#pragma once

#include <sys/types.h>

#include <string>

class python_http_server {
public:
    // Writes `document` as <root>/<name>, starts the server and waits until port 80 takes
    // connections (at most 60 s: a loaded machine may take seconds to start python).
    python_http_server(const std::string &root, const std::string &name, const std::string &document);
    ~python_http_server();
    python_http_server(const python_http_server &) = delete;
    python_http_server &operator=(const python_http_server &) = delete;

    // false when python3 did not start or port 80 never answered.
    bool serving() const { return answering; }

private:
    pid_t server = -1;
    bool answering = false;
};
