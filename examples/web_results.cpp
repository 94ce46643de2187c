// The web results fetcher: one document fetched from a web server on port 80 and, for a 2xx
// answer, stored as a local file (written beside it first, then renamed over it).
//
//   web_results HOST PATH FILE
#include <network/system/net_arcade_misc.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

// The file's inode number, 0 when there is no such file: a stored answer is a new file.
static ino_t inode_of(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s HOST PATH FILE\n", argv[0]);
        return 2;
    }
    const ino_t before = inode_of(argv[3]);
    net_web_results fetcher;
    fetcher.set_user_agent("web_results");
    if (!fetcher.request(argv[1], argv[2], argv[3])) {
        fprintf(stderr, "the fetch was refused\n");
        return 1;
    }
    // The owner steps the fetcher; wait() sleeps until a step has something to do. The
    // connect time-out is 180 s; this loop gives up a little after that.
    const time_t give_up = time(nullptr) + 200;
    fetcher.step();  // takes the request: the fetch begins
    while (!fetcher.is_idle() && time(nullptr) < give_up) {
        fetcher.wait();
        fetcher.step();
    }
    if (!fetcher.is_idle()) {
        fprintf(stderr, "no answer from %s within 200 s\n", argv[1]);
        return 1;
    }
    // Only a 2xx answer replaces the file; the log above says what the server answered.
    const ino_t after = inode_of(argv[3]);
    if (after == 0 || after == before) {
        fprintf(stderr, "%s was not replaced: no 2xx answer\n", argv[3]);
        return 1;
    }
    printf("%s:80%s stored in %s\n", argv[1], argv[2], argv[3]);
    return 0;
}
