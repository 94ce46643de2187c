/*
 * Tests a worker thread that takes one socket at a time through hand_over, calls on_connect, then
 * calls on_online until it returns 0, calls on_disconnect, then shuts the socket down and is
 * OFFLINE again. The tests check this through hook subclasses that record their calls under a
 * mutex, and through a socket pair whose peer end shows whether the worker shut the connection
 * down. Setup order matters: start, then wait for OFFLINE, then hand_over, because a hand-over in
 * BOOT is refused. Other tests cover refused hand-overs, stop while ONLINE, a failed close, a
 * forced race, and the status operations themselves.
 */
#include "network/server/net_worker_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// A per-socket count that starts at 0 and is pre-incremented never equals -1 in a test's run, so
// on_online keeps returning 1.
constexpr int never = -1;

// F_GETFD fails and sets errno to EBADF on a descriptor number that is not open; one test reads
// that errno after calling this.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// A connected socket for the worker, the peer that watches it, and a duplicate of the served
// end that keeps the connection alive after a close: the peer then sees end-of-file only when
// the worker really shut the socket down.
struct served_pair {
    int served = -1, peer = -1, keeper = -1;

    // If socketpair fails, all three stay -1, and tests check keeper before using the pair.
    served_pair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            served = fds[0];
            peer = fds[1];
            keeper = dup(served);
        }
    }
    // served is never closed here; either the worker closes it or the test closes it itself.
    ~served_pair()
    {
        close(peer);
        close(keeper);
    }
    // 1: end-of-file, 0: nothing to read yet, -1: other failure.
    int peer_reads_eof() const
    {
        char byte;
        // MSG_DONTWAIT turns "open but empty" into EAGAIN instead of blocking the test.
        ssize_t n = recv(peer, &byte, 1, MSG_DONTWAIT);
        if (n == 0) return 1;
        return n < 0 && errno == EAGAIN ? 0 : -1;
    }
};

struct hook_record {
    std::vector<int> connected;  // the socket of each on_connect
    // Set when on_connect gets two different descriptors; the tests expect the same socket for
    // reading and writing.
    bool descriptors_differed = false;
    int disconnects = 0;
    int online_calls = 0;
    // Stays false only if every hook saw its socket still open, that is, the worker closes only
    // after on_disconnect.
    bool socket_closed_in_a_hook = false;
};

// Records its hooks (any thread may read the record). on_online ends the service of each socket
// at its `ending_call`-th call (never: serves on). With `close_itself` on_disconnect closes the
// socket, so that the worker's own close fails.
class recording_worker : public net_worker_thread {
public:
    explicit recording_worker(int ending_call, bool close_itself = false)
        : ending_call(ending_call), close_itself(close_itself)
    {
    }

    // Returns a copy taken under the lock, so a test thread gets a consistent snapshot while the
    // worker thread keeps writing.
    hook_record record()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return hooks;
    }

protected:
    // Resets the per-socket count, so ending_call counts from each socket's first on_online.
    int on_connect(int read_fd, int write_fd) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        hooks.connected.push_back(read_fd);
        if (read_fd != write_fd) hooks.descriptors_differed = true;
        socket = read_fd;
        calls_for_socket = 0;
        return 1;
    }
    int on_online() override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ++hooks.online_calls;
        if (!is_open(socket)) hooks.socket_closed_in_a_hook = true;
        // With ending_call 3 the calls return 1, 1, 0, so each socket adds 3 to online_calls.
        return ++calls_for_socket == ending_call ? 0 : 1;
    }
    int on_disconnect() override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ++hooks.disconnects;
        if (!is_open(socket)) hooks.socket_closed_in_a_hook = true;
        // The open check above runs first, so this close does not set socket_closed_in_a_hook.
        if (close_itself) close(socket);
        return 1;
    }

private:
    const int ending_call;
    const bool close_itself;
    std::mutex mutex;
    hook_record hooks;
    int socket = -1;
    int calls_for_socket = 0;
};

// Keeps the base on_online.
class plain_worker : public net_worker_thread {
public:
    std::atomic<int> connects{0}, disconnects{0};

protected:
    // Returns the running count, so the first call returns 1.
    int on_connect(int, int) override { return ++connects; }
    int on_disconnect() override { return ++disconnects; }
};

// Counts the calls of the base on_online.
class counting_worker : public plain_worker {
public:
    std::atomic<int> online_calls{0};

protected:
    int on_online() override
    {
        ++online_calls;
        return net_worker_thread::on_online();
    }
};

// Nothing overridden; the hooks are opened up so a test can call the placeholders.
class bare_worker : public net_worker_thread {
public:
    using net_worker_thread::on_connect;
    using net_worker_thread::on_disconnect;
    using net_worker_thread::on_online;
};

bool reaches(net_worker_thread &worker, int status)
{
    // Polls the status with wait_until's default timeout and returns false if it is never reached.
    return wait_until([&] { return worker.get_status() == status; });
}

TEST(WorkerThread, ServesEachSocketWithOneConnectAndDisconnectThenShutsItDown)
{
    const struct {
        int ending_call;
    } cases[] = {{1}, {3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ending_call);
        recording_worker worker(c.ending_call);
        ASSERT_TRUE(worker.start());
        // Waiting for OFFLINE first matters: a hand_over while still BOOT is refused.
        ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
        std::vector<int> served;
        for (int socket_number = 1; socket_number <= 2; ++socket_number) {
            SCOPED_TRACE(socket_number);
            served_pair pair;
            ASSERT_NE(pair.keeper, -1);
            ASSERT_TRUE(worker.hand_over(pair.served));
            served.push_back(pair.served);
            // Both waits are needed: the disconnect count and then OFFLINE, so the close that
            // follows on_disconnect has happened before the checks.
            ASSERT_TRUE(wait_until([&] { return worker.record().disconnects == socket_number; }));
            ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
            EXPECT_FALSE(is_open(pair.served));
            // errno here comes from the fcntl in is_open.
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(pair.peer_reads_eof(), 1);
            hook_record hooks = worker.record();
            EXPECT_EQ(hooks.connected, served);
            // With ending_call 3 and the second socket, this is 2 * 3 = 6.
            EXPECT_EQ(hooks.online_calls, socket_number * c.ending_call);
        }
        hook_record hooks = worker.record();
        EXPECT_FALSE(hooks.descriptors_differed);
        EXPECT_FALSE(hooks.socket_closed_in_a_hook);
        EXPECT_TRUE(worker.stop());
    }
}

TEST(WorkerThread, BaseOnlineServesASocketForOnePass)
{
    // counting_worker keeps the base on_online, which returns 0, so each socket gets exactly one
    // on_online call.
    counting_worker worker;
    served_pair pair;
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
    ASSERT_TRUE(worker.hand_over(pair.served));
    ASSERT_TRUE(wait_until([&] { return worker.disconnects == 1; }));
    ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
    EXPECT_EQ(worker.connects, 1);
    EXPECT_EQ(worker.online_calls, 1);
    EXPECT_FALSE(is_open(pair.served));
    EXPECT_EQ(pair.peer_reads_eof(), 1);
    EXPECT_TRUE(worker.stop());
}

TEST(WorkerThread, HandOverBeforeTheFirstPassIsRefusedAndForgotten)
{
    recording_worker worker(1);
    served_pair pair;
    EXPECT_EQ(worker.get_status(), net_worker_thread::BOOT);
    // In BOOT, hand_over returns false and does not take the socket.
    EXPECT_FALSE(worker.hand_over(pair.served));
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
    // Gives the worker time to serve the refused socket if it had kept it; it must not.
    let_run(40ms);  // a few idle polls
    EXPECT_TRUE(worker.record().connected.empty());
    EXPECT_TRUE(is_open(pair.served));
    // 0 means the connection is still open and nothing was sent.
    EXPECT_EQ(pair.peer_reads_eof(), 0);
    EXPECT_TRUE(worker.stop());
    close(pair.served);
}

// Two hand-overs to an idle worker whose thread has not run yet: the first one stays pending,
// so the second is refused; the first is served once the thread runs.
TEST(WorkerThread, HandOverWhileAnotherIsPendingIsRefused)
{
    recording_worker worker(1);
    // The status is set to OFFLINE with no thread running, so a hand-over is accepted but stays
    // pending.
    worker.init_status(net_worker_thread::OFFLINE);
    served_pair pairs[2];
    std::atomic<int> results[2] = {{-1}, {-1}};
    std::atomic<int> finished{0};
    std::vector<std::thread> owners;
    for (int i = 0; i < 2; ++i)
        owners.emplace_back([&, i] {
            results[i] = worker.hand_over(pairs[i].served);
            ++finished;
        });
    // The accepted hand_over blocks until its socket is served, so the first owner to finish is
    // the refused one.
    bool one_refused = wait_until([&] { return finished == 1; });
    bool started = one_refused && worker.start();
    bool both_back = started && wait_until([&] { return finished == 2; });
    // Without this, a failing run would hang in join.
    if (!both_back) worker.init_status(net_worker_thread::DISCONNECT + 1);  // frees the owners
    for (auto &owner : owners) owner.join();
    ASSERT_TRUE(one_refused);
    ASSERT_TRUE(both_back);
    // Which thread wins depends on scheduling, so the winner is found from the results.
    int winner = results[0] == 1 ? 0 : 1;
    EXPECT_EQ(results[winner], 1);
    EXPECT_EQ(results[1 - winner], 0);
    ASSERT_TRUE(wait_until([&] { return worker.record().disconnects == 1; }));
    ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
    EXPECT_EQ(worker.record().connected, std::vector<int>{pairs[winner].served});
    EXPECT_TRUE(is_open(pairs[1 - winner].served));
    EXPECT_TRUE(worker.stop());
    close(pairs[1 - winner].served);
}

TEST(WorkerThread, StopWhileOnlineLeavesTheSocketOpenAndCallsNoHook)
{
    recording_worker worker(never);
    served_pair pair;
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
    ASSERT_TRUE(worker.hand_over(pair.served));
    // Two calls show the worker is inside its on_online loop before stop.
    ASSERT_TRUE(wait_until([&] { return worker.record().online_calls >= 2; }));
    EXPECT_TRUE(worker.stop());
    hook_record at_stop = worker.record();
    // After stop returns, no further hook may run.
    let_run(20ms);
    hook_record later = worker.record();
    EXPECT_EQ(later.online_calls, at_stop.online_calls);
    EXPECT_EQ(later.disconnects, 0);
    EXPECT_TRUE(is_open(pair.served));
    // No end-of-file, so the worker neither shut nor closed the socket on stop.
    EXPECT_EQ(pair.peer_reads_eof(), 0);
    close(pair.served);
}

TEST(WorkerThread, FailedCloseIsReportedOnceAndTheWorkerGoesOn)
{
    log_capture log;
    recording_worker worker(1, true);
    served_pair first;
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
    ASSERT_TRUE(worker.hand_over(first.served));
    ASSERT_TRUE(wait_until([&] { return worker.record().disconnects == 1; }));
    ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
    // Leaves time for a second report to appear before the log is read.
    let_run(30ms);
    std::string messages = log.messages();
    const std::string head = "Error: network/server/net_worker_thread(";
    const std::string tail = "): Bad file descriptor\n";
    EXPECT_EQ(messages.compare(0, head.size(), head), 0) << messages;
    ASSERT_GT(messages.size(), tail.size());
    EXPECT_EQ(messages.compare(messages.size() - tail.size(), tail.size(), tail), 0) << messages;
    // The first newline is the last character, so exactly one line was logged.
    EXPECT_EQ(messages.find('\n'), messages.size() - 1) << messages;  // one line

    served_pair second;
    // A hand-over after the failed close is still accepted and served.
    ASSERT_TRUE(worker.hand_over(second.served));
    ASSERT_TRUE(wait_until([&] { return worker.record().disconnects == 2; }));
    EXPECT_EQ(worker.record().connected, (std::vector<int>{first.served, second.served}));
    EXPECT_TRUE(worker.stop());
}

// The owner can miss a short service altogether: the worker runs ONLINE, DISCONNECT and is
// OFFLINE again before the owner looks. Here the worker runs at real-time priority on the
// owner's processor, so the owner cannot look in between; hand_over must still come back.
TEST(WorkerThread, HandOverReturnsEvenWhenTheServiceEndedBeforeTheOwnerLooked)
{
    // Both threads are pinned to the processor the test runs on.
    const int processor = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    std::atomic<bool> raised{false}, could_raise{true};

    class urgent_worker : public recording_worker {
    public:
        urgent_worker(const cpu_set_t &one, std::atomic<bool> &raised, std::atomic<bool> &could)
            : recording_worker(1), one(one), raised(raised), could(could)
        {
        }

    protected:
        int on_connect(int read_fd, int write_fd) override
        {
            // SCHED_FIFO at priority 1 on the shared processor lets the worker run through ONLINE
            // and DISCONNECT to OFFLINE before the ordinary-priority owner runs again.
            sched_param priority{};
            priority.sched_priority = 1;
            if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
                pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0)
                could = false;
            raised = true;
            return recording_worker::on_connect(read_fd, write_fd);
        }

    private:
        const cpu_set_t one;
        std::atomic<bool> &raised, &could;
    };

    urgent_worker worker(one, raised, could_raise);
    served_pair pair;
    ASSERT_TRUE(worker.start());
    ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
    std::atomic<int> result{-1};
    std::thread owner([&] {
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        result = worker.hand_over(pair.served);
    });
    // The 3s limit separates a hand_over that never returns from a slow one.
    bool returned = wait_until([&] { return result != -1; }, 3s);
    if (!returned) worker.init_status(net_worker_thread::DISCONNECT + 1);  // frees the owner
    owner.join();
    EXPECT_TRUE(worker.stop());
    // The skip comes only after cleanup; without real-time priority the race was not forced, so
    // the result proves nothing.
    if (raised && !could_raise) GTEST_SKIP() << "needs real-time scheduling (root)";
    EXPECT_TRUE(returned);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(worker.record().disconnects, 1);
}

TEST(WorkerThread, UnknownStatusRequestedAsOfflineBeginsIsKept)
{
    const int parked = net_worker_thread::DISCONNECT + 1;  // a status the worker does nothing in
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The request must land just as OFFLINE begins; repeating up to 100 rounds or 10s makes it
    // likely that the timing is hit.
    for (int round = 0; round < 100 && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE(round);
        recording_worker worker(1);
        ASSERT_TRUE(worker.start());
        ASSERT_TRUE(reaches(worker, net_worker_thread::OFFLINE));
        worker.request_status(parked);
        bool kept = wait_until([&] { return worker.get_status() == parked; }, 2s);
        EXPECT_TRUE(worker.stop());
        ASSERT_TRUE(kept);
    }
}

TEST(WorkerThread, StatusOperationsFollowTheRequestAdvanceEntryOrder)
{
    recording_worker worker(1);  // never started: only the owner touches the status
    EXPECT_EQ(worker.get_status(), net_worker_thread::BOOT);
    EXPECT_TRUE(worker.is_entering());
    worker.clear_entering();
    worker.advance_status();  // no change pending
    EXPECT_EQ(worker.get_status(), net_worker_thread::BOOT);
    // request_status only records the change; get_status still shows BOOT until advance_status
    // applies it.
    worker.request_status(net_worker_thread::ONLINE);
    EXPECT_EQ(worker.get_status(), net_worker_thread::BOOT);
    EXPECT_TRUE(worker.is_entering());
    worker.advance_status();
    EXPECT_EQ(worker.get_status(), net_worker_thread::ONLINE);
    // Advancing sets entering again, so the new status's first pass can be recognised until
    // clear_entering is called.
    EXPECT_TRUE(worker.is_entering());
    worker.clear_entering();
    EXPECT_FALSE(worker.is_entering());
    worker.init_status(net_worker_thread::DISCONNECT);
    EXPECT_EQ(worker.get_status(), net_worker_thread::DISCONNECT);
    EXPECT_TRUE(worker.is_entering());
    worker.advance_status();  // next was set with it
    EXPECT_EQ(worker.get_status(), net_worker_thread::DISCONNECT);
}

TEST(WorkerThreadDeathTest, BaseConnectAndDisconnectAreTraps)
{
    // The threadsafe style re-runs the test binary for each death check, because earlier tests in
    // this process started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    bare_worker worker;
    EXPECT_EQ(worker.on_online(), 0);
    // The base on_connect and on_disconnect kill the process with SIGTRAP, while the base
    // on_online just returns 0.
    EXPECT_EXIT(worker.on_connect(3, 3), testing::KilledBySignal(SIGTRAP), "");
    EXPECT_EXIT(worker.on_disconnect(), testing::KilledBySignal(SIGTRAP), "");
}

}  // namespace
