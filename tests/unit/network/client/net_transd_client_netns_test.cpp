// The file transfer client and pool against the fake server on port 32400. Each test case
// runs in its own network and mount namespace, with /home/disk9 an empty tmpfs.
#include "network/client/net_transd_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_transd_server.h"
#include "network/system/net_socket_calls.h"
#include "support/bound_socket.h"
#include "support/connection_watch.h"
#include "support/fake_clock.h"
#include "support/fault_proxy.h"
#include "support/log_capture.h"
#include "support/stream_sockets.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using sessions_t = std::vector<fake_transd_session>;

const char *const server = "127.0.0.1";
const std::string disk = "/home/disk9";
// A safety net only: an 8 MiB transfer under a sanitizer on a busy machine takes tens of seconds.
constexpr auto patience = 90s;

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d) return names;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

bool job_ends(net_transd_pool &pool, int index)
{
    return wait_until([&] { return !pool.is_busy(index); }, patience);
}

// Records the size of every recv and send the stream objects make, through the socket seam.
// Installed before the clients' threads start and removed after they are stopped.
std::atomic<long> recv_calls{0};
std::atomic<long> reads_with_data{0};
std::atomic<size_t> largest_read_asked{0};
std::atomic<size_t> largest_send{0};
std::atomic<long> bytes_sent{0};

void note_max(std::atomic<size_t> &largest, size_t n)
{
    size_t seen = largest.load();
    while (n > seen && !largest.compare_exchange_weak(seen, n)) {
    }
}

ssize_t counting_recv(int fd, void *buffer, size_t length, int flags)
{
    note_max(largest_read_asked, length);
    ++recv_calls;
    ssize_t n = recv(fd, buffer, length, flags);
    if (n > 0) ++reads_with_data;
    return n;
}

ssize_t counting_send(int fd, const void *buffer, size_t length, int flags)
{
    note_max(largest_send, length);
    ssize_t n = send(fd, buffer, length, flags);
    if (n > 0) bytes_sent += n;
    return n;
}

struct io_sizes {
    io_sizes()
    {
        recv_calls = 0;
        reads_with_data = 0;
        largest_read_asked = 0;
        largest_send = 0;
        bytes_sent = 0;
        net_socket_calls.recv = counting_recv;
        net_socket_calls.send = counting_send;
    }
    ~io_sizes() { net_socket_calls_reset(); }
};

bool first_session(fake_transd_server &fake, bool (*done)(const fake_transd_session &))
{
    return fake.wait_for([done](const sessions_t &s) { return !s.empty() && done(s[0]); },
                         patience);
}

// ---- downloads ----

TEST(TransdDownload, ArrivesInBlocksThroughTheTemporaryFileAndIsRenamedAtTheEnd)
{
    const std::string content = pattern(40000);
    fake_transd_script script;
    script.content = content;
    script.hold_at = 20000;            // so the temporary file can be seen half written
    script.hold_before_close = true;   // so it can be seen whole while the connection lasts
    fake_transd_server fake(script);
    ASSERT_TRUE(fake.listening());
    const std::string final_path = disk + "/file.bin";
    const std::string temp_path = final_path + ".tmp";

    io_sizes sizes;
    {
        net_transd_pool pool;
        int index = pool.get_file(server, "/srv/files/file.bin", disk.c_str(), 16384, 10000000, 1);
        ASSERT_GE(index, 0);
        EXPECT_TRUE(pool.is_busy(index));

        // The first 20000 bytes are out; the stream may still buffer some of them.
        ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) {
            return s.bytes_sent == 20000;
        }));
        ASSERT_TRUE(wait_until([&] { return exists(temp_path); }, patience));
        EXPECT_LE(file_size(temp_path), 20000);
        EXPECT_FALSE(exists(final_path));
        EXPECT_TRUE(pool.is_busy(index));

        fake.release();
        ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.end_byte; }));
        // Every byte is written and the end byte sent, but the connection still lasts.
        EXPECT_EQ(read_file(temp_path), content);
        EXPECT_FALSE(exists(final_path));
        EXPECT_TRUE(pool.is_busy(index));

        fake.release();
        ASSERT_TRUE(job_ends(pool, index));
        EXPECT_FALSE(pool.is_failed(index));
        EXPECT_EQ(read_file(final_path), content);
        EXPECT_FALSE(exists(temp_path));
    }
    EXPECT_GE(reads_with_data.load(), 3);
    EXPECT_LE(largest_read_asked.load(), 16384u);

    sessions_t s = fake.sessions();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].command, 1);
    EXPECT_EQ(s[0].path, "/srv/files/file.bin");
    EXPECT_EQ(s[0].block_size, 16384u);
    EXPECT_EQ(s[0].delay_ns, 10000000u);
}

TEST(TransdDownload, RequestCarriesPathBlockSizeAndDelay)
{
    struct row {
        const char *remote;
        unsigned int block_size;
        int delay_ns;
        uint32_t block_sent;
        const char *local_name;
        size_t bytes;
    };
    const row rows[] = {
        {"/a/b/c.dat", 0, 0, 65536, "c.dat", 40000},  // block size 0 goes out as 65536
        {"plain.dat", 1000, 999999999, 1000, "plain.dat", 16384},  // no '/': the whole path
        {"/one/byte", 16384, 5, 16384, "byte", 1},
    };
    io_sizes sizes;
    net_transd_pool pool;
    for (const row &r : rows) {
        SCOPED_TRACE(r.remote);
        const std::string content = pattern(r.bytes);
        fake_transd_script script;
        script.content = content;
        script.chunk = 65536;
        fake_transd_server fake(script);
        ASSERT_TRUE(fake.listening());

        int index = pool.get_file(server, r.remote, disk.c_str(), r.block_size, r.delay_ns, 0);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(job_ends(pool, index));
        EXPECT_FALSE(pool.is_failed(index));
        EXPECT_EQ(read_file(disk + "/" + r.local_name), content);
        EXPECT_FALSE(exists(disk + "/" + r.local_name + ".tmp"));

        sessions_t s = fake.sessions();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].path, r.remote);
        EXPECT_EQ(s[0].block_size, r.block_sent);
        EXPECT_EQ(s[0].delay_ns, static_cast<uint32_t>(r.delay_ns));
        EXPECT_TRUE(s[0].end_byte);
        // Let the client go back OFFLINE before the next row needs it.
        ASSERT_TRUE(wait_until([&] { return pool.find_free() == 0; }, patience));
    }
    EXPECT_LE(largest_read_asked.load(), 16384u);
}

TEST(TransdDownload, ShortOrEmptyDownloadsLeaveNoFile)
{
    struct row {
        const char *name;
        int64_t announce;
        int64_t send_limit;
        bool failed;
    };
    const row rows[] = {
        {"closes after 30000 of 40000 bytes", -1, 30000, true},
        {"announces 0 and closes", 0, 0, true},
        {"closes before the size", -2, 0, true},  // -2: closes right after the request
    };
    net_transd_pool pool;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_transd_script script;
        script.content = pattern(40000);
        script.announce = r.announce;
        script.send_limit = r.send_limit;
        if (r.announce == -2) script.silent = true;
        std::unique_ptr<fake_transd_server> fake(new fake_transd_server(script));
        ASSERT_TRUE(fake->listening());

        int index = pool.get_file(server, "/srv/short.bin", disk.c_str(), 16384, 0, 1);
        ASSERT_GE(index, 0);
        if (r.announce == -2) {
            ASSERT_TRUE(first_session(*fake, [](const fake_transd_session &s) {
                return !s.path.empty();
            }));
            fake.reset();  // the server goes away without a word
        }
        ASSERT_TRUE(job_ends(pool, index));
        EXPECT_EQ(pool.is_failed(index), r.failed);
        EXPECT_EQ(entries(disk), std::vector<std::string>{});
        ASSERT_TRUE(wait_until([&] { return pool.find_free() == 0; }, patience));
    }
}

TEST(TransdDownload, ReceiveTimeOutEndsASilentConnection)
{
    struct row {
        const char *name;
        bool silent;  // else: announces 0 and waits
        bool failed;
    };
    const row rows[] = {
        {"nothing after the request", true, true},
        {"size 0, then nothing", false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_transd_script script;
        script.silent = r.silent;
        script.announce = 0;
        fake_transd_server fake(script);
        ASSERT_TRUE(fake.listening());
        fake_clock clock(1767193200);
        log_capture log;
        net_transd_pool pool;

        int index = pool.get_file(server, "/srv/quiet.bin", disk.c_str(), 16384, 0, 1);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return !s.path.empty(); }));
        if (!r.silent) {
            ASSERT_TRUE(wait_until([&] { return exists(disk + "/quiet.bin.tmp"); }, patience));
        }

        clock.advance_microseconds(9999999);  // not yet 10 whole seconds
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(pool.is_busy(index));

        clock.advance_microseconds(1);
        ASSERT_TRUE(job_ends(pool, index));
        EXPECT_EQ(pool.is_failed(index), r.failed);
        EXPECT_NE(log.messages().find("TRANSFER(RECV) TIMEOUT\n"), std::string::npos);
        EXPECT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.client_closed; }));
        EXPECT_EQ(entries(disk), std::vector<std::string>{});
    }
}

TEST(TransdDownload, RefusedJobsReturnMinusOneAndMakeNoFile)
{
    fake_transd_script script;
    script.content = pattern(100);
    fake_transd_server fake(script);
    ASSERT_TRUE(fake.listening());
    net_transd_pool pool;
    const std::string long_dir = disk + "/" + std::string(115, 'd');  // 127 characters
    ASSERT_EQ(mkdir(long_dir.c_str(), 0755), 0);

    struct row {
        const char *name;
        std::string remote;
        std::string dir;
    };
    const row rows[] = {
        {"remote path ends in '/'", "/srv/files/", disk},
        {"remote path is '/'", "/", disk},
        {"temporary name would be cut", "/srv/x", long_dir},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(pool.get_file(server, r.remote.c_str(), r.dir.c_str(), 16384, 0, 1), -1);
        EXPECT_EQ(pool.busy_count(), 0);
    }
    // Indexes that name no client.
    for (int index : {-1, 2}) {
        EXPECT_FALSE(pool.is_busy(index));
        EXPECT_FALSE(pool.is_failed(index));
    }

    // A valid job afterwards is the only connection the server ever sees.
    int index = pool.get_file(server, "/srv/ok.bin", disk.c_str(), 16384, 0, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(job_ends(pool, index));
    EXPECT_FALSE(pool.is_failed(index));
    EXPECT_EQ(fake.sessions().size(), 1u);
    EXPECT_EQ(entries(long_dir), std::vector<std::string>{});
    EXPECT_FALSE(exists(disk + "/.tmp"));
    EXPECT_EQ(read_file(disk + "/ok.bin"), pattern(100));
}

TEST(TransdDownload, NoServerOnThePortFails)
{
    net_transd_pool pool;
    int index = pool.get_file(server, "/srv/none.bin", disk.c_str(), 16384, 0, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(job_ends(pool, index));
    EXPECT_TRUE(pool.is_failed(index));
    EXPECT_EQ(entries(disk), std::vector<std::string>{});
}

// ---- the pool ----

TEST(TransdPool, ThirdJobWhileTwoRunIsRefused)
{
    fake_transd_script script;
    script.silent = true;
    fake_transd_server fake(script);
    ASSERT_TRUE(fake.listening());
    net_transd_pool pool;

    int first = pool.get_file(server, "/srv/a", disk.c_str(), 16384, 0, 1);
    int second = pool.get_file(server, "/srv/b", disk.c_str(), 16384, 0, 1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(pool.busy_count(), 2);
    EXPECT_EQ(pool.find_free(), -1);
    EXPECT_EQ(pool.get_file(server, "/srv/c", disk.c_str(), 16384, 0, 1), -1);
    EXPECT_EQ(pool.put_file(server, "/etc/hostname", "/in", 16384, 0, 1), -1);

    // Both end by abort once their requests are out; then a client is free again.
    ASSERT_TRUE(fake.wait_for(
        [](const sessions_t &s) { return s.size() == 2 && !s[0].path.empty() && !s[1].path.empty(); },
        patience));
    EXPECT_EQ(pool.abort_downloads(), 1);
    EXPECT_EQ(pool.busy_count(), 0);
    ASSERT_TRUE(wait_until([&] { return pool.find_free() == 0; }, patience));
}

TEST(TransdPool, AbortDownloadsEndsAnAbortableDownloadAfterItsSize)
{
    fake_transd_script script;
    script.content = pattern(40000);
    script.hold_at = 0;  // the size goes out, then nothing
    fake_transd_server fake(script);
    ASSERT_TRUE(fake.listening());
    net_transd_pool pool;
    const std::string temp_path = disk + "/held.bin.tmp";

    int index = pool.get_file(server, "/srv/held.bin", disk.c_str(), 16384, 0, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(wait_until([&] { return exists(temp_path); }, patience));  // the size has arrived

    EXPECT_EQ(pool.abort_uploads(), 1);  // not an upload: nothing happens
    EXPECT_TRUE(pool.is_busy(index));

    EXPECT_EQ(pool.abort_downloads(), 1);
    EXPECT_FALSE(pool.is_busy(index));
    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.client_closed; }));
    EXPECT_TRUE(pool.is_failed(index));
    EXPECT_FALSE(exists(temp_path));
    EXPECT_FALSE(exists(disk + "/held.bin"));
}

// Deleting the pool mid-job ends each job's connection: the server sees the client's close,
// and an unfinished download leaves no temporary file (nor a final one).
TEST(TransdPool, DeletingThePoolMidJobEndsTheConnectionAndRemovesTheTemporaryFile)
{
    fake_transd_script script;
    script.content = pattern(40000);
    script.hold_at = 20000;
    fake_transd_server fake(script);
    ASSERT_TRUE(fake.listening());
    const std::string temp_path = disk + "/held.bin.tmp";
    auto pool = std::make_unique<net_transd_pool>();

    int index = pool->get_file(server, "/srv/held.bin", disk.c_str(), 16384, 0, 0);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.bytes_sent == 20000; }));
    ASSERT_TRUE(wait_until([&] { return file_size(temp_path) > 0; }, patience));
    pool.reset();
    EXPECT_FALSE(exists(temp_path));
    EXPECT_FALSE(exists(disk + "/held.bin"));
    EXPECT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.client_closed; }));
}

TEST(TransdPool, AbortDoesNothingToAJobThatIsNotAbortable)
{
    const std::string content = pattern(40000);
    fake_transd_script script;
    script.content = content;
    script.hold_at = 0;
    fake_transd_server fake(script);
    ASSERT_TRUE(fake.listening());
    net_transd_pool pool;

    int index = pool.get_file(server, "/srv/kept.bin", disk.c_str(), 16384, 0, 0);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(wait_until([&] { return exists(disk + "/kept.bin.tmp"); }, patience));
    EXPECT_EQ(pool.abort_downloads(), 1);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pool.is_busy(index));
    EXPECT_FALSE(fake.sessions()[0].client_closed);

    fake.release();
    ASSERT_TRUE(job_ends(pool, index));
    EXPECT_FALSE(pool.is_failed(index));
    EXPECT_EQ(read_file(disk + "/kept.bin"), content);
}

// ---- uploads ----

TEST(TransdUpload, ArrivesByteExactWithNameAndDirectory)
{
    struct row {
        const char *name;
        size_t bytes;
        unsigned int block_size;
    };
    const row rows[] = {
        {"40000 bytes, block size 0", 40000, 0},
        {"exactly one block", 16384, 16384},
        {"small blocks", 3000, 1000},
        {"empty file", 0, 16384},
    };
    ASSERT_EQ(mkdir((disk + "/out").c_str(), 0755), 0);
    io_sizes sizes;
    net_transd_pool pool;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string content = pattern(r.bytes);
        const std::string local = disk + "/out/upload.bin";
        write_file(local, content);
        fake_transd_server fake(fake_transd_script{});
        ASSERT_TRUE(fake.listening());

        int index = pool.put_file(server, local.c_str(), "/remote/inbox", r.block_size, 1000000, 1);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(job_ends(pool, index));
        EXPECT_FALSE(pool.is_failed(index));

        sessions_t s = fake.sessions();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].command, 2);
        EXPECT_EQ(s[0].name, "upload.bin");
        EXPECT_EQ(s[0].directory, "/remote/inbox");
        EXPECT_TRUE(s[0].size_arrived);
        EXPECT_EQ(s[0].size, r.bytes);
        EXPECT_TRUE(s[0].data == content);
        EXPECT_EQ(read_file(local), content);  // the local file is left as it was
        ASSERT_TRUE(wait_until([&] { return pool.find_free() == 0; }, patience));
    }
    EXPECT_LE(largest_send.load(), 16384u);
}

TEST(TransdUpload, ServerClosingPartWayFailsTheJob)
{
    const std::string local = disk + "/partial.bin";
    write_file(local, pattern(40000));
    fake_transd_script script;
    script.receive_limit = 3000;
    fake_transd_server fake(script);
    ASSERT_TRUE(fake.listening());
    net_transd_pool pool;

    int index = pool.put_file(server, local.c_str(), "/in", 1000, 1000000, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(job_ends(pool, index));
    EXPECT_TRUE(pool.is_failed(index));
    EXPECT_EQ(fake.sessions()[0].data.size(), 3000u);
}

// The pause before each block is a wait of the thread, not a sleep: an abort made during a
// pause of almost a second ends the connection long before the pause would have, and no block
// follows it.
TEST(TransdUpload, AbortDuringThePauseBeforeABlockIsTakenAtOnce)
{
    const std::string local = disk + "/paced.bin";
    write_file(local, pattern(3000));
    fake_transd_server fake(fake_transd_script{});
    ASSERT_TRUE(fake.listening());
    net_transd_pool pool;

    int index = pool.put_file(server, local.c_str(), "/in", 1000, 999000000, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.size_arrived; }));
    const auto aborted = std::chrono::steady_clock::now();
    EXPECT_EQ(pool.abort_uploads(), 1);
    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.client_closed; }));
    EXPECT_LT(std::chrono::steady_clock::now() - aborted, 700ms) << "the abort waited for the pause";
    EXPECT_EQ(fake.sessions()[0].data.size(), 0u);
    EXPECT_TRUE(wait_until([&] { return pool.is_failed(index); }, patience)) << "an aborted job has failed";
}

// The size announced first is what is sent: a file that grows meanwhile is sent as it was
// measured (the server takes no more), and the job is done with the last announced byte.
TEST(TransdUpload, FileThatGrowsDuringTheUploadIsSentAsMeasured)
{
    const std::string content = pattern(3000);
    const std::string local = disk + "/growing.bin";
    write_file(local, content);
    fake_transd_server fake(fake_transd_script{});
    ASSERT_TRUE(fake.listening());
    net_transd_pool pool;

    int index = pool.put_file(server, local.c_str(), "/in", 1000, 300000000, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.size_arrived; }));
    {
        std::ofstream more(local, std::ios::binary | std::ios::app);
        more << pattern(2000);
    }
    ASSERT_TRUE(job_ends(pool, index));
    EXPECT_FALSE(pool.is_failed(index));
    EXPECT_EQ(fake.sessions()[0].size, 3000u);
    EXPECT_TRUE(fake.sessions()[0].data == content);
}

// A file that shrinks during the upload cannot deliver what was announced: the job fails when
// the connection ends (here by the send time-out).
TEST(TransdUpload, FileThatShrinksDuringTheUploadFailsTheJob)
{
    const std::string local = disk + "/shrinking.bin";
    write_file(local, pattern(3 * 16384));  // more than the stream buffers ahead
    fake_transd_server fake(fake_transd_script{});
    ASSERT_TRUE(fake.listening());
    fake_clock clock(1767193200);
    log_capture log;
    io_sizes sizes;
    net_transd_pool pool;

    int index = pool.put_file(server, local.c_str(), "/in", 16384, 300000000, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.size_arrived; }));
    ASSERT_EQ(truncate(local.c_str(), 20000), 0);
    // The request, the size, and what is left of the file.
    const long all_there_is = 1 + 2 * net_transd_client::text_size + 4 + 20000;
    ASSERT_TRUE(wait_until([&] { return bytes_sent.load() == all_there_is; }, patience)) << bytes_sent.load();
    // A pass's receive comes before its send: a receive after this point belongs to a later
    // pass, so the time of the last send has been taken.
    long calls = recv_calls.load();
    ASSERT_TRUE(wait_until([&] { return recv_calls.load() > calls; }, patience));
    clock.advance_microseconds(11000000);  // past the send time-out on the frozen clock
    ASSERT_TRUE(job_ends(pool, index));
    EXPECT_TRUE(pool.is_failed(index));
    EXPECT_NE(log.messages().find("TRANSFER(SEND) TIMEOUT\n"), std::string::npos);
    EXPECT_EQ(fake.sessions()[0].size, 3u * 16384);
}

TEST(TransdUpload, SendTimeOutAfterTheLastByteFailsTheUnconfirmedJob)
{
    const std::string content = pattern(5000);
    const std::string local = disk + "/slow.bin";
    write_file(local, content);
    fake_transd_script script;
    script.hold_before_close = true;  // the server keeps the connection after the upload
    fake_transd_server fake(script);
    ASSERT_TRUE(fake.listening());
    fake_clock clock(1767193200);
    log_capture log;
    io_sizes sizes;
    net_transd_pool pool;

    int index = pool.put_file(server, local.c_str(), "/in", 16384, 0, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.data.size() == 5000; }));
    // A pass's receive comes before its send: a receive after this point belongs to a later
    // pass, so the time of the last send has been taken.
    long calls = recv_calls.load();
    ASSERT_TRUE(wait_until([&] { return recv_calls.load() > calls; }, patience));
    clock.advance_microseconds(9999999);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(pool.is_busy(index));

    clock.advance_microseconds(1);
    ASSERT_TRUE(job_ends(pool, index));
    // Every byte arrived, but the server never confirmed the upload by its close.
    EXPECT_TRUE(pool.is_failed(index));
    EXPECT_NE(log.messages().find("TRANSFER(SEND) TIMEOUT\n"), std::string::npos);
    EXPECT_NE(log.messages().find("TRANSFER(SEND) " + local + " to " + server +
                                  ": the server did not confirm it, 5000 of 5000 bytes "
                                  "acknowledged (no close within 10 s of the last byte sent or acknowledged)\n"),
              std::string::npos)
        << log.messages();
    EXPECT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.client_closed; }));
    EXPECT_TRUE(fake.sessions()[0].data == content);
}

// A file server behind a slow uplink: its receive buffer is small, so most of an upload waits
// in the client's send queue, unacknowledged, and the test hands out how much it takes.
class slow_file_server {
public:
    slow_file_server()
        : listen_fd(open_bound_socket(SOCK_STREAM, htonl(INADDR_LOOPBACK), net_transd_client::server_port))
    {
        const int small = 2048;  // the window it offers: a few kilobytes at a time
        if (listen_fd != -1) setsockopt(listen_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~slow_file_server()
    {
        if (peer != -1) close(peer);
        if (listen_fd != -1) close(listen_fd);
    }
    slow_file_server(const slow_file_server &) = delete;
    slow_file_server &operator=(const slow_file_server &) = delete;

    bool listening() const { return listen_fd != -1; }
    // Takes the client's connection and finds the client's own socket in this process.
    bool accept_client()
    {
        struct pollfd incoming = {listen_fd, POLLIN, 0};
        if (poll(&incoming, 1, 20000) != 1) return false;
        peer = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer == -1) return false;
        struct sockaddr_in far {};
        socklen_t length = sizeof far;
        if (getpeername(peer, reinterpret_cast<struct sockaddr *>(&far), &length) != 0) return false;
        client = own_socket_with_port(ntohs(far.sin_port), false);
        return client != -1;
    }
    // Reads what arrived, at most `limit` bytes; the window opens by as much.
    size_t take(size_t limit)
    {
        char bytes[4096];
        size_t got = 0;
        while (got < limit) {
            const size_t want = limit - got < sizeof bytes ? limit - got : sizeof bytes;
            const ssize_t n = recv(peer, bytes, want, MSG_DONTWAIT);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        taken += got;
        return got;
    }
    int client_unacknowledged() const { return unacknowledged_bytes(client); }
    // Nothing of the `all` bytes is on the way: each is taken, waiting here, or unacknowledged.
    bool settled(size_t all) const
    {
        int arrived = -1;
        if (ioctl(peer, SIOCINQ, &arrived) != 0) return false;
        const int unacknowledged = client_unacknowledged();
        return unacknowledged >= 0 && taken + static_cast<size_t>(arrived) + static_cast<size_t>(unacknowledged) == all;
    }
    void close_connection()
    {
        close(peer);
        peer = -1;
    }
    size_t taken = 0;

private:
    int listen_fd;
    int peer = -1;
    int client = -1;
};

// The 10 s after the last byte handed to the socket restart whenever the server acknowledges
// more: an upload over a slow uplink is not cut off while the server is still taking it, and
// ends well when the server closes with everything. A server that then acknowledges nothing
// for 10 s still fails the job. (Fake clock: each bite comes 9 s after the one before.)
TEST(TransdUpload, ASlowUplinkIsTimedFromItsLastAcknowledgement)
{
    const std::string content = pattern(64 * 1024);
    const std::string local = disk + "/uplink.bin";
    write_file(local, content);
    const size_t all_bytes = 1 + 2 * net_transd_client::text_size + 4 + content.size();
    for (bool server_goes_silent : {false, true}) {
        SCOPED_TRACE(server_goes_silent ? "the server goes silent" : "the server takes it all");
        slow_file_server slow;
        ASSERT_TRUE(slow.listening());
        int64_t now = 1767193200;
        fake_clock clock(now);
        log_capture log;
        io_sizes sizes;
        net_transd_pool pool;

        int index = pool.put_file(server, local.c_str(), "/in", 16384, 0, 1);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(slow.accept_client());
        // Every byte is in the client's socket, most of it not yet acknowledged.
        ASSERT_TRUE(wait_until([&] { return bytes_sent.load() == static_cast<long>(all_bytes); }, patience));
        ASSERT_TRUE(wait_until([&] { return slow.settled(all_bytes); }, patience));
        const int waiting = slow.client_unacknowledged();
        ASSERT_GT(waiting, 32 * 1024) << "the server's window should hold most of the file back";
        for (int bite = 0; bite < 4; ++bite) {
            SCOPED_TRACE(bite);
            now += 9;
            clock.set(now);
            const int before = slow.client_unacknowledged();
            ASSERT_GT(slow.take(8192), 0u);
            ASSERT_TRUE(wait_until([&] { return slow.client_unacknowledged() < before && slow.settled(all_bytes); },
                                   patience));
            // Two passes begin after the acknowledgements: the first has looked at the queue.
            const long calls = recv_calls.load();
            ASSERT_TRUE(wait_until([&] { return recv_calls.load() > calls + 1 || !pool.is_busy(index); }, patience));
            ASSERT_TRUE(pool.is_busy(index)) << "cut off while the server was still taking the upload\n" << log.messages();
        }
        if (server_goes_silent) {
            expect_ends_at(clock, now, 10, [&] { return !pool.is_busy(index); });
            EXPECT_TRUE(pool.is_failed(index));
            EXPECT_NE(log.messages().find("TRANSFER(SEND) TIMEOUT\n"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(wait_until([&] {
            slow.take(all_bytes);
            return slow.taken == all_bytes;
        }, patience));
        ASSERT_TRUE(wait_until([&] { return slow.client_unacknowledged() == 0; }, patience));
        slow.close_connection();
        ASSERT_TRUE(job_ends(pool, index));
        EXPECT_FALSE(pool.is_failed(index)) << log.messages();
    }
}

TEST(TransdUpload, LocalFileThatCannotBeOpenedEndsTheJobWithAReport)
{
    fake_transd_server fake(fake_transd_script{});
    ASSERT_TRUE(fake.listening());
    log_capture log;
    net_transd_pool pool;

    int index = pool.put_file(server, "/home/disk9/missing.bin", "/in", 16384, 0, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(job_ends(pool, index));
    EXPECT_TRUE(pool.is_failed(index));  // nothing was sent: the caller must not see success
    std::string messages = log.messages();
    EXPECT_NE(messages.find("Error: network/client/net_transd_client("), std::string::npos)
        << messages;
    EXPECT_NE(messages.find("): No such file or directory\n"), std::string::npos) << messages;

    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.client_closed; }));
    sessions_t s = fake.sessions();
    EXPECT_EQ(s[0].name, "missing.bin");
    EXPECT_EQ(s[0].directory, "/in");
    EXPECT_FALSE(s[0].size_arrived);
}

// A file of `size` bytes that takes no room on the disk.
void make_sparse_file(const std::string &path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0) << strerror(errno);
    close(fd);
}

// The size field has 32 bits: a file of 4 GiB or more is refused before its size or any of
// its bytes go out, instead of being announced with the low bits of its size. (Sparse files.)
TEST(TransdUpload, FileTooLargeForTheSizeFieldIsRefused)
{
    const off_t four_gib = off_t{1} << 32;
    for (off_t size : {four_gib, four_gib + 5}) {
        SCOPED_TRACE(static_cast<long long>(size));
        const std::string local = disk + "/huge.bin";
        ASSERT_NO_FATAL_FAILURE(make_sparse_file(local, size));
        fake_transd_server fake(fake_transd_script{});
        ASSERT_TRUE(fake.listening());
        log_capture log;
        net_transd_pool pool;

        int index = pool.put_file(server, local.c_str(), "/in", 16384, 0, 1);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(job_ends(pool, index));
        EXPECT_TRUE(pool.is_failed(index));
        std::string messages = log.messages();
        EXPECT_NE(messages.find("Error: network/client/net_transd_client("), std::string::npos) << messages;
        EXPECT_NE(messages.find("): File too large\n"), std::string::npos) << messages;

        ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.client_closed; }));
        sessions_t s = fake.sessions();
        EXPECT_FALSE(s[0].size_arrived);
        EXPECT_TRUE(s[0].data.empty());
        unlink(local.c_str());
    }
}

// Sizes past 2 GiB that still fit the field are announced whole: a 32-bit `long` file
// position cannot hold them. The server takes the size and closes. (Sparse files.)
TEST(TransdUpload, FileOverTwoGibIsAnnouncedWithItsWholeSize)
{
    const off_t two_gib = off_t{1} << 31;
    for (off_t size : {two_gib, two_gib + 5, (off_t{1} << 32) - 1}) {
        SCOPED_TRACE(static_cast<long long>(size));
        const std::string local = disk + "/big.bin";
        ASSERT_NO_FATAL_FAILURE(make_sparse_file(local, size));
        fake_transd_script script;
        script.receive_limit = 0;
        fake_transd_server fake(script);
        ASSERT_TRUE(fake.listening());
        net_transd_pool pool;

        int index = pool.put_file(server, local.c_str(), "/in", 16384, 0, 1);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(job_ends(pool, index));
        EXPECT_TRUE(pool.is_failed(index));  // the server closed before the bytes
        ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.finished; }));
        sessions_t s = fake.sessions();
        EXPECT_TRUE(s[0].size_arrived);
        EXPECT_EQ(s[0].size, static_cast<uint64_t>(size));
        unlink(local.c_str());
    }
}

// ---- the local disk misbehaving ----

// A tmpfs of one page, filled up, so that the next write fails with ENOSPC.
void mount_full_disk(const std::string &dir)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4k"), 0) << strerror(errno);
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    char page[512] = {};
    while (write(fd, page, sizeof page) > 0) {
    }
    close(fd);
}

TEST(TransdDownload, WriteOrCloseFailureOnAFullDiskFailsTheJob)
{
    struct row {
        const char *name;
        size_t bytes;
    };
    const row rows[] = {
        {"a write fails", 40000},
        {"only the close fails (all bytes still buffered)", 3000},
    };
    const std::string dir = disk + "/full";
    ASSERT_NO_FATAL_FAILURE(mount_full_disk(dir));
    net_transd_pool pool;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_transd_script script;
        script.content = pattern(r.bytes);
        fake_transd_server fake(script);
        ASSERT_TRUE(fake.listening());

        int index = pool.get_file(server, "/srv/big.bin", dir.c_str(), 16384, 0, 1);
        ASSERT_GE(index, 0);
        ASSERT_TRUE(job_ends(pool, index));
        EXPECT_TRUE(pool.is_failed(index));
        EXPECT_EQ(entries(dir), std::vector<std::string>{"filler"});
        ASSERT_TRUE(wait_until([&] { return pool.find_free() == 0; }, patience));
    }
    umount(dir.c_str());
}

TEST(TransdDownload, FinalNameThatCannotBeTakenFailsTheJob)
{
    // The final name is a directory that is not empty: the rename cannot replace it.
    const std::string taken = disk + "/taken.bin";
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    write_file(taken + "/inside", "x");
    fake_transd_script script;
    script.content = pattern(1000);
    fake_transd_server fake(script);
    ASSERT_TRUE(fake.listening());
    log_capture log;
    net_transd_pool pool;

    int index = pool.get_file(server, "/srv/taken.bin", disk.c_str(), 16384, 0, 1);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(job_ends(pool, index));
    EXPECT_TRUE(pool.is_failed(index));
    EXPECT_NE(log.messages().find("Error: network/client/net_transd_client("), std::string::npos);
    EXPECT_FALSE(exists(taken + ".tmp"));
    EXPECT_EQ(entries(taken), std::vector<std::string>{"inside"});
}

// ---- a client on its own ----

class started_client : public net_transd_client {
public:
    started_client() { EXPECT_TRUE(start()); }
    ~started_client() override { stop(); }
};

// A gate on the client's sends: once closed, the connection thread waits in its next send
// (10 s at most) until the gate opens, so that its connection is sure to be still running.
std::atomic<bool> gate_closed{false};
std::atomic<bool> send_held{false};

ssize_t gated_send(int fd, const void *buffer, size_t length, int flags)
{
    if (gate_closed) {
        send_held = true;
        wait_until([] { return !gate_closed.load(); }, 10s);
    }
    return send(fd, buffer, length, flags);
}

struct send_gate {
    send_gate()
    {
        gate_closed = false;
        send_held = false;
        net_socket_calls.send = gated_send;
    }
    ~send_gate() { net_socket_calls_reset(); }
};

TEST(TransdClient, NewJobIsRefusedUntilTheAbortedConnectionHasEnded)
{
    const std::string local = disk + "/paced.bin";
    write_file(local, pattern(40000));
    fake_transd_server fake(fake_transd_script{});
    ASSERT_TRUE(fake.listening());
    send_gate gate;  // outlives the client's thread
    started_client client;

    // 600 ms before each block; the first block then waits at the gate, still online.
    ASSERT_TRUE(client.start_job(net_transd_client::SEND, server, local.c_str(), "/in", 16384,
                                 600000000, 1));
    EXPECT_EQ(client.get_mode(), net_transd_client::SEND);
    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.size_arrived; }));
    gate_closed = true;
    ASSERT_TRUE(wait_until([] { return send_held.load(); }, patience));
    EXPECT_EQ(client.abort(), 1);
    EXPECT_FALSE(client.is_busy());
    EXPECT_EQ(client.get_mode(), 0);

    // The old connection still runs: a new job must not replace its parameters.
    EXPECT_FALSE(client.start_job(net_transd_client::RECV, server, "/srv/other.bin", disk.c_str(),
                                  16384, 0, 1));
    EXPECT_FALSE(client.is_busy());

    gate_closed = false;
    ASSERT_TRUE(wait_until([&] { return client.is_offline(); }, patience));
    EXPECT_TRUE(client.is_failed());  // the upload was cut short, as an aborted download is
    EXPECT_EQ(client.abort(), 0);     // nothing busy
    EXPECT_EQ(read_file(local), pattern(40000));
    ASSERT_TRUE(first_session(fake, [](const fake_transd_session &s) { return s.client_closed; }));
    EXPECT_LT(fake.sessions()[0].data.size(), 40000u);
}

}  // namespace

// ---- faults between the client and the server ----

namespace {

struct transfer_fault_row {
    const char *name;
    tcp_fault_plan plan;
    size_t bytes;              // the file's size
    long notice_seconds;       // 0: at once; else the transfer time-out on the fake clock
    size_t forwarded_first;    // bytes the proxy forwards before the clock moves
    bool succeeds;
};

// One job of `mode` through a proxy on port 32400 (the server listens on 32401), with the
// row's fault; then the same pool's next job through a proxy that behaves, and the pool's
// deletion in the middle of a silent job. Checks what the user relies on at every step.
void run_transfer_row(int mode, const transfer_fault_row &r)
{
    SCOPED_TRACE(r.name);
    const long start = 1767193200;
    const bool upload = mode == net_transd_client::SEND;
    const std::string content = pattern(r.bytes);
    const std::string local = disk + "/file.bin";  // the upload's source, the download's goal
    const std::string temporary = local + ".tmp";
    remove(local.c_str());
    if (upload) write_file(local, content);
    fake_transd_script script;
    script.content = content;
    fake_transd_server fake(script, 32401);
    ASSERT_TRUE(fake.listening());
    fake_clock clock(start);
    const int descriptors = open_descriptor_count();
    {
        tcp_fault_proxy proxy(r.plan, 32401, 32400);
        ASSERT_TRUE(proxy.ready());
        connection_watch connection;  // outlives the pool's threads
        auto pool = std::make_unique<net_transd_pool>();
        auto begin = [&] {
            return upload ? pool->put_file(server, local.c_str(), "/in", 16384, 0, 1)
                          : pool->get_file(server, "/srv/file.bin", disk.c_str(), 16384, 0, 1);
        };
        int index = begin();
        ASSERT_GE(index, 0);
        if (r.notice_seconds > 0) {
            const fault_way way = upload ? fault_way::to_server : fault_way::to_client;
            ASSERT_TRUE(wait_until([&] { return proxy.forwarded(way) >= r.forwarded_first; }, patience));
            // The limit counts from the last byte moved: the clock moves only once none can.
            ASSERT_TRUE(connection.wait_until_at_rest(
                [&] { return proxy.forwarded(fault_way::to_client); }, patience));
            expect_ends_at(clock, start, r.notice_seconds, [&] { return !pool->is_busy(index); });
        } else {
            EXPECT_TRUE(job_ends(*pool, index));
        }
        EXPECT_EQ(pool->is_failed(index), !r.succeeds);
        if (upload && r.succeeds) {
            EXPECT_TRUE(fake.sessions().back().data == content);
        }
        if (!upload) {
            EXPECT_EQ(exists(local), r.succeeds) << "a cut download never gets the final name";
            if (r.succeeds) {
                EXPECT_TRUE(read_file(local) == content);
            }
        }
        EXPECT_FALSE(exists(temporary));

        // Recovered: the next job through a proxy that behaves succeeds.
        proxy.set_plan({});
        ASSERT_TRUE(wait_until([&] { return pool->find_free() >= 0; }, patience));
        remove(local.c_str());
        if (upload) write_file(local, content);
        index = begin();
        ASSERT_GE(index, 0);
        EXPECT_TRUE(job_ends(*pool, index));
        EXPECT_FALSE(pool->is_failed(index));
        if (!upload) {
            EXPECT_TRUE(read_file(local) == content);
        }

        // Deleted in the middle of a job on a silent server: prompt, nothing half-written left.
        proxy.set_plan({tcp_fault::accept_never_answer, fault_way::to_client, 0, 0});
        ASSERT_TRUE(wait_until([&] { return pool->find_free() >= 0; }, patience));
        remove(local.c_str());
        if (upload) write_file(local, content);
        const int accepted_before = proxy.accepted();
        ASSERT_GE(begin(), 0);
        ASSERT_TRUE(wait_until([&] { return proxy.accepted() > accepted_before; }, patience));
        const auto before = std::chrono::steady_clock::now();
        pool.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
        EXPECT_FALSE(exists(temporary));
    }
    EXPECT_TRUE(descriptors_return_to(descriptors))
        << "a descriptor was left open: " << open_descriptor_count() << " of " << descriptors;
}

}  // namespace

// Uploads of a file that fits the socket buffers whole (100 000 bytes) and of one that does
// not (8 MiB): only the server's close after every byte was acknowledged is a success.
TEST(TransdFaults, UploadSucceedsOnlyWhenTheServerConfirms)
{
    using F = tcp_fault;
    const fault_way to_server = fault_way::to_server, to_client = fault_way::to_client;
    const size_t small = 100000, large = 8u << 20;
    const transfer_fault_row rows[] = {
        {"no fault, small", {F::none, to_server, 0, 0}, small, 0, 0, true},
        {"no fault, large", {F::none, to_server, 0, 0}, large, 0, 0, true},
        {"delay 50 ms, small", {F::delay, to_server, 0, 50}, small, 0, 0, true},
        {"one byte at a time, 600 bytes", {F::byte_at_a_time, to_server, 0, 0}, 600, 0, 0, true},
        {"RST after 24576 bytes, small", {F::rst_after, to_server, 24576, 0}, small, 0, 0, false},
        {"RST after 24576 bytes, large", {F::rst_after, to_server, 24576, 0}, large, 0, 0, false},
        {"FIN after 24576 bytes, large", {F::fin_after, to_server, 24576, 0}, large, 0, 0, false},
        {"silent after 24576 bytes, small", {F::silence_after, to_server, 24576, 0}, small, 10, 24576, false},
        {"silent after 24576 bytes, large", {F::silence_after, to_server, 24576, 0}, large, 10, 24576, false},
        {"accepts, never reads, small", {F::accept_never_answer, to_client, 0, 0}, small, 10, 0, false},
        {"accepts, never reads, large", {F::accept_never_answer, to_client, 0, 0}, large, 10, 0, false},
        {"refused", {F::refuse, to_client, 0, 0}, small, 0, 0, false},
    };
    for (const transfer_fault_row &r : rows) run_transfer_row(net_transd_client::SEND, r);
}

// Downloads: a file cut short never gets its final name and leaves no temporary file.
TEST(TransdFaults, DownloadIsRenamedOnlyWhenWhole)
{
    using F = tcp_fault;
    const fault_way to_server = fault_way::to_server, to_client = fault_way::to_client;
    const size_t size = 40000;
    const transfer_fault_row rows[] = {
        {"no fault", {F::none, to_client, 0, 0}, size, 0, 0, true},
        {"delay 50 ms", {F::delay, to_client, 0, 50}, size, 0, 0, true},
        {"one byte at a time, 600 bytes", {F::byte_at_a_time, to_client, 0, 0}, 600, 0, 0, true},
        {"FIN after 20000 bytes", {F::fin_after, to_client, 20000, 0}, size, 0, 0, false},
        {"RST after 20000 bytes", {F::rst_after, to_client, 20000, 0}, size, 0, 0, false},
        {"silent after 20000 bytes", {F::silence_after, to_client, 20000, 0}, size, 10, 20000, false},
        {"request never delivered", {F::silence_after, to_server, 0, 0}, size, 10, 0, false},
        {"accepts, never answers", {F::accept_never_answer, to_client, 0, 0}, size, 10, 0, false},
        {"refused", {F::refuse, to_client, 0, 0}, size, 0, 0, false},
    };
    for (const transfer_fault_row &r : rows) run_transfer_row(net_transd_client::RECV, r);
}
