// A file transfer with the pool of transfer clients: one download or upload from or to a file
// transfer server (TCP port 32400), waited for, its result reported.
//
//   transfer_pool get HOST REMOTE_PATH LOCAL_DIRECTORY
//   transfer_pool put HOST LOCAL_PATH REMOTE_DIRECTORY
//
// A download lands in LOCAL_DIRECTORY/<base name of REMOTE_PATH>.tmp and is renamed to its
// final name only when every byte the server announced has arrived.
#include <network/client/net_transd_client.h>
#include <stdio.h>
#include <string.h>

#include "example_wait.h"

int main(int argc, char **argv)
{
    if (argc != 5 || (strcmp(argv[1], "get") != 0 && strcmp(argv[1], "put") != 0)) {
        fprintf(stderr, "usage: %s get HOST REMOTE_PATH LOCAL_DIRECTORY\n"
                        "       %s put HOST LOCAL_PATH REMOTE_DIRECTORY\n",
                argv[0], argv[0]);
        return 2;
    }
    const bool download = strcmp(argv[1], "get") == 0;
    net_transd_pool pool;  // two clients, their threads started

    // Block size 0: 65536 bytes a block. Delay 0 ns: no pause before each uploaded block.
    // Abortable 1: abort_downloads/abort_uploads may end the job.
    const int index = download ? pool.get_file(argv[2], argv[3], argv[4], 0, 0, 1)
                               : pool.put_file(argv[2], argv[3], argv[4], 0, 0, 1);
    if (index == -1) {
        fprintf(stderr, "no transfer client took the job\n");
        return 1;
    }
    if (!wait_until([&] { return !pool.is_busy(index); }, 600)) {
        if (download) {
            pool.abort_downloads();
        } else {
            pool.abort_uploads();
        }
        fprintf(stderr, "the transfer did not end within 600 s\n");
        return 1;
    }
    if (pool.is_failed(index)) {
        fprintf(stderr, "the transfer failed (the reason is in the log above)\n");
        return 1;
    }
    printf("%s %s: done\n", download ? "fetched" : "sent", argv[3]);
    return 0;
}  // the pool stops both threads and deletes the clients
