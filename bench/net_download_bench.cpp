// Download throughput of the file transfer client from the fake transfer server (256 MiB into
// a file), against a bare blocking client of the same protocol on loopback (read 64 KiB at a
// time, write to a file) in the same run, same server. Target: at least 0.7x the bare loop.
//
// The protocol's port is fixed (32400): run as root, the program takes a network namespace of
// its own with only loopback up, so that it collides with nothing.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "fakes/fake_transd_server.h"
#include "network/client/net_transd_client.h"
#include "network/system/net_message.h"

namespace {

constexpr size_t file_bytes = 256u << 20;
constexpr uint16_t port = 32400;

void own_network_namespace()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        printf("(not in a namespace of its own: port %u must be free)\n", port);
        return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq request {};
    strcpy(request.ifr_name, "lo");
    ioctl(fd, SIOCGIFFLAGS, &request);
    request.ifr_flags |= IFF_UP;
    ioctl(fd, SIOCSIFFLAGS, &request);
    close(fd);
}

const char *scratch_directory()
{
    struct stat info;
    return stat("/dev/shm", &info) == 0 ? "/dev/shm" : "/tmp";
}

bool read_exact(int fd, void *out, size_t n)
{
    uint8_t *bytes = static_cast<uint8_t *>(out);
    for (size_t got = 0; got < n;) {
        ssize_t r = recv(fd, bytes + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The same exchange as the client's, with blocking calls: request, size, data to a file,
// end byte.
size_t bare_download(const std::string &target)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int buffer_size = 0x100000;  // as the client asks
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof buffer_size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) return 0;
    uint8_t request[1 + 136];
    pack_message(request, "C128SLL", 1, "/bench/file.bin", 65536, 0);
    send(fd, request, sizeof request, 0);
    uint8_t size_bytes[4];
    if (!read_exact(fd, size_bytes, 4)) return 0;
    int size = 0;
    unpack_message(size_bytes, "L", &size);
    FILE *out = fopen(target.c_str(), "wb");
    static uint8_t block[65536];
    size_t total = 0;
    while (total < static_cast<size_t>(size)) {
        ssize_t r = recv(fd, block, sizeof block, 0);
        if (r <= 0) break;
        fwrite(block, 1, static_cast<size_t>(r), out);
        total += static_cast<size_t>(r);
    }
    fclose(out);
    uint8_t end = 0xFF;
    send(fd, &end, 1, 0);
    close(fd);
    return total;
}

size_t client_download(const char *directory, const std::string &target)
{
    net_transd_client client;
    client.start();
    if (!client.start_job(net_transd_client::RECV, "127.0.0.1", "/bench/file.bin", directory,
                          65536, 0, 0))
        return 0;
    while (client.is_busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool failed = client.is_failed();
    while (!client.is_offline()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client.stop();
    struct stat info;
    if (failed || stat(target.c_str(), &info) != 0) return 0;
    return static_cast<size_t>(info.st_size);
}

template <typename Run>
double mib_per_second(const char *name, Run run)
{
    auto begin = std::chrono::steady_clock::now();
    size_t bytes = run();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double rate = static_cast<double>(bytes) / (1 << 20) / seconds;
    printf("  %-34s %6zu MiB in %6.2f s = %8.1f MiB/s\n", name, bytes >> 20, seconds, rate);
    return bytes == file_bytes ? rate : 0;
}

}  // namespace

int main()
{
    own_network_namespace();
    fake_transd_script script;
    script.content.assign(file_bytes, 'x');
    for (size_t i = 0; i < file_bytes; i += 4093) script.content[i] = static_cast<char>(i);
    script.chunk = 65536;
    fake_transd_server server(script, port);
    if (!server.listening()) {
        fprintf(stderr, "port %u is taken\n", port);
        return 1;
    }
    const char *directory = scratch_directory();
    std::string target = std::string(directory) + "/file.bin";
    printf("download of 256 MiB from the fake transfer server into %s\n", directory);
    // Three times each, alternating (the first runs warm the file system up); the best run of
    // each counts.
    double bare = 0, client = 0;
    for (int round = 0; round < 3; ++round) {
        double b = mib_per_second("bare blocking loop (64 KiB reads)", [&] { return bare_download(target); });
        unlink(target.c_str());
        double c = mib_per_second("transfer client", [&] { return client_download(directory, target); });
        unlink(target.c_str());
        if (b > bare) bare = b;
        if (c > client) client = c;
    }
    double ratio = bare > 0 ? client / bare : 0;
    printf("  ratio client/bare %.2fx %s\n", ratio, ratio >= 0.7 ? "(>= 0.7x: ok)" : "(< 0.7x)");
    return 0;
}
