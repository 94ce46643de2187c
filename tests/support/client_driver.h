// Drives a connection-thread client the way its callers do, with every wait bounded.
#pragma once

#include <chrono>

#include "network/client/net_connect_thread.h"
#include "network/client/net_web_results.h"
#include "support/wait.h"

// request_connect to 127.0.0.1:port, then waits until the attempt is done; true when online.
bool connect_client(net_connect_thread &client, int port, std::chrono::milliseconds limit);
// The same to host:port (a name, for a client that checks it).
bool connect_client_to(net_connect_thread &client, const char *host, int port,
                       std::chrono::milliseconds limit);

// Asks for a disconnect when online and waits until the thread is OFFLINE again; true then.
bool disconnect_client(net_connect_thread &client, std::chrono::milliseconds limit);

// Steps a web results fetcher until it is idle again; false when it did not finish within
// `limit`.
bool run_fetch(net_web_results &web, std::chrono::milliseconds limit = std::chrono::seconds(15));
