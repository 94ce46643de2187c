// The file transfer client's download replies, driven through the socket-call seam: the
// 4-byte size, the data in pieces, and a close, a broken connection or no end at all. The
// downloaded file must exist exactly when every announced byte arrived (and holds exactly
// them), no temporary file may stay behind, and the job fails exactly when it fell short.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fuzz_support.h"
#include "network/client/net_transd_client.h"

namespace {

class driven_transd_client : public net_transd_client {
public:
    using net_transd_client::on_connect;
    using net_transd_client::on_disconnect;
    using net_transd_client::on_online;
};

const char *const download_name = "/remote.bin";

// A directory of this run's own (in memory where there is one), removed when the run ends.
const std::string &directory()
{
    // Never destroyed: the removal at exit still needs it.
    static const std::string *path = [] {
        char pattern[] = "/dev/shm/net-fuzz-transd-XXXXXX";
        char fallback[] = "/tmp/net-fuzz-transd-XXXXXX";
        const char *made = mkdtemp(pattern);
        if (made == nullptr) made = mkdtemp(fallback);
        if (made == nullptr) fuzz_fail(__FILE__, __LINE__, "no temporary directory");
        return new std::string(made);
    }();
    static bool cleanup = atexit([] {
        remove((*path + download_name).c_str());
        rmdir(path->c_str());
    }) == 0;
    (void)cleanup;
    return *path;
}

// A client whose connection thread has run once and ended: it stays OFFLINE, so jobs can be
// started, while this target runs the hooks itself.
driven_transd_client *make_client()
{
    driven_transd_client *client = new driven_transd_client;
    if (!client->start() || !client->stop()) fuzz_fail(__FILE__, __LINE__, "client thread");
    return client;
}

fuzz_bytes file_content(const std::string &path, bool *exists)
{
    fuzz_bytes content;
    FILE *file = fopen(path.c_str(), "rb");
    *exists = file != nullptr;
    if (!file) return content;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) content.insert(content.end(), chunk, chunk + n);
    fclose(file);
    return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quiet_log();
    static driven_transd_client *client = make_client();
    const std::string final_path = directory() + download_name;
    const std::string temp_path = final_path + ".tmp";
    remove(final_path.c_str());

    FuzzedDataProvider input(data, size);
    int ending = input.ConsumeIntegralInRange<int>(0, 2);  // closed, broken, open
    unsigned block_size = input.ConsumeIntegral<unsigned>();
    int delay_ns = input.ConsumeIntegralInRange<int>(0, 999999999);
    bool short_size = input.ConsumeIntegralInRange<int>(0, 7) == 0;  // fewer than 4 size bytes
    fuzz_bytes payload = input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 40000));
    uint32_t announced = input.ConsumeBool() ? input.ConsumeIntegral<uint32_t>()
                                             : input.ConsumeIntegralInRange<uint32_t>(0, static_cast<uint32_t>(payload.size()) + 2);
    fuzz_bytes reply = {static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
                        static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
    if (short_size)
        reply.resize(input.ConsumeIntegralInRange<size_t>(0, 3));
    else
        reply.insert(reply.end(), payload.begin(), payload.end());

    client->start_job(net_transd_client::RECV, "127.0.0.1", "dir/remote.bin", directory().c_str(),
                      block_size, delay_ns, 0);
    FUZZ_CHECK(client->is_busy());

    scripted_socket socket;
    push_in_pieces(socket, input, reply);
    if (ending == 0) socket.push_close();
    if (ending == 1) socket.push_failure(ECONNRESET);

    client->on_connect(scripted_socket::fd, scripted_socket::fd);
    bool ended = false;
    for (size_t pass = 0; pass < reply.size() + 8 && !ended; ++pass) ended = client->on_online() == 0;
    client->on_disconnect();

    bool complete = !short_size && announced > 0 && payload.size() >= announced;
    bool exists = false;
    fuzz_bytes content = file_content(final_path, &exists);
    FUZZ_CHECK(exists == complete);
    if (complete) FUZZ_CHECK(content == fuzz_bytes(payload.begin(), payload.begin() + announced));
    FUZZ_CHECK(access(temp_path.c_str(), F_OK) != 0);
    FUZZ_CHECK(!client->is_busy());
    FUZZ_CHECK(client->is_failed() == (ending == 1 || !complete));
    FUZZ_CHECK(ended == (ending != 2));

    // The request: command 1, the remote path in 128 bytes, block size and delay; then the end
    // byte 0xFF, once the whole file is written.
    fuzz_bytes request = {1};
    const char path[] = "dir/remote.bin";
    request.insert(request.end(), path, path + sizeof path - 1);
    request.resize(1 + 128, 0);
    for (uint32_t word : {static_cast<uint32_t>(block_size), static_cast<uint32_t>(delay_ns)})
        for (int shift = 24; shift >= 0; shift -= 8) request.push_back(static_cast<uint8_t>(word >> shift));
    const fuzz_bytes &sent = socket.sent();
    FUZZ_CHECK(sent.size() >= request.size() && std::equal(request.begin(), request.end(), sent.begin()));
    FUZZ_CHECK(sent.size() == request.size() || (complete && sent.size() == request.size() + 1 && sent.back() == 0xFF));
    return 0;
}
