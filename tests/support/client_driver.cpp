/*
 * Connects, disconnects and fetches with the network client's objects. Each waits on a predicate
 * through wait_until, so a stuck client gives false instead of a hung test.
 */
#include "support/client_driver.h"

bool connect_client(net_connect_thread &client, int port, std::chrono::milliseconds limit)
{
    return connect_client_to(client, "127.0.0.1", port, limit);
}

bool connect_client_to(net_connect_thread &client, const char *host, int port,
                       std::chrono::milliseconds limit)
{
    if (!client.request_connect(host, port, 5, 1)) return false;
    // A finished attempt is not enough: one that ended offline still returns false.
    return wait_until([&] { return client.is_connect_done(); }, limit) && client.is_online();
}

bool disconnect_client(net_connect_thread &client, std::chrono::milliseconds limit)
{
    if (client.is_online()) client.request_disconnect();
    return wait_until([&] { return client.is_disconnect_done() && client.is_offline(); }, limit);
}

bool run_fetch(net_web_results &web, std::chrono::milliseconds limit)
{
    return wait_until(
        [&] {
            // step runs inside the predicate, so the fetcher advances once per poll, on the
            // calling thread.
            web.step();
            return web.is_idle();
        },
        limit);
}
