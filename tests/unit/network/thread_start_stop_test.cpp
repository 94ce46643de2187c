// Every thread class starts and stops its thread through the same frame: a second start is
// refused (no second thread), and a stop without a running thread returns false without
// touching an empty thread handle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "network/client/net_connect_thread.h"
#include "network/client/net_nconnect_thread.h"
#include "network/server/net_worker_thread.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "unit/network/client/connect_thread_support.h"

namespace {

class idle_connection : public net_connect_thread {
protected:
    int on_connect(int, int) override { return 1; }
    int on_disconnect() override { return 1; }
};

class idle_job : public net_nconnect_thread {
protected:
    void on_boot() override {}
    void on_done() override {}
    int on_work() override { return 1; }
};

class idle_worker : public net_worker_thread {
protected:
    int on_connect(int, int) override { return 1; }
    int on_disconnect() override { return 1; }
};

// The operations the test needs, whatever the class.
struct thread_object {
    std::function<bool()> start;
    std::function<bool()> stop;
    std::function<int()> status;
};

template <typename T>
thread_object operations_of(T &object)
{
    return {[&] { return object.start(); }, [&] { return object.stop(); },
            [&] { return object.get_status(); }};
}

struct thread_class_case {
    const char *name;
    std::function<void(std::function<void(thread_object)>)> with_object;
};

const thread_class_case thread_classes[] = {
    {"net_connect_thread",
     [](std::function<void(thread_object)> test) {
         idle_connection object;
         test(operations_of(object));
     }},
    {"net_nconnect_thread",
     [](std::function<void(thread_object)> test) {
         idle_job object;
         test(operations_of(object));
     }},
    {"net_worker_thread",
     [](std::function<void(thread_object)> test) {
         idle_worker object;
         test(operations_of(object));
     }},
};

TEST(ThreadClasses, StopWithoutAThreadIsRefusedAndASecondStartToo)
{
    for (const thread_class_case &c : thread_classes) {
        SCOPED_TRACE(c.name);
        c.with_object([](thread_object object) {
            log_capture log;
            EXPECT_FALSE(object.stop()) << "never started";
            ASSERT_TRUE(object.start());
            EXPECT_FALSE(object.start()) << "a second thread on the same object";
            EXPECT_TRUE(object.stop());
            EXPECT_FALSE(object.stop()) << "already stopped";
            // A stopped object can run again, once.
            ASSERT_TRUE(object.start());
            EXPECT_FALSE(object.start());
            EXPECT_TRUE(object.stop());
            EXPECT_EQ(log.messages(), "") << "no failed cancel or join";
        });
    }
}

// What a hook saw when it called stop() on its own thread, and how often hooks ran since.
struct own_stop {
    std::atomic<bool> tried{false};
    std::atomic<bool> result{true};
    std::atomic<int> passes{0};

    void from_hook(const std::function<bool()> &stop)
    {
        ++passes;
        if (tried) return;
        result = stop();
        tried = true;
    }
};

// A job that calls stop() from on_work, an easy mistake for an owner.
class self_stopping_job : public net_nconnect_thread {
public:
    own_stop seen;

protected:
    void on_boot() override {}
    void on_done() override {}
    int on_work() override
    {
        seen.from_hook([this] { return stop(); });
        pass_waiter().pause_for(1);
        return 1;
    }
};

// A connection that calls stop() when its connect fails, and keeps trying.
class self_stopping_connection : public net_connect_thread {
public:
    own_stop seen;

protected:
    int on_connect(int, int) override { return 1; }
    int on_disconnect() override { return 1; }
    void on_connect_error() override { seen.from_hook([this] { return stop(); }); }
};

// stop() on the thread's own hook is refused: false, a log line, and the thread runs on; the
// runner still counts it, so no second thread starts on the object, and a stop from outside
// ends it at once.
TEST(ThreadClasses, StopFromTheThreadsOwnHookIsRefused)
{
    refusing_port refusing;
    const int closed_port = refusing.port();
    struct hook_case {
        const char *name;
        std::function<void(std::function<void(thread_object, own_stop &, std::function<void()>)>)>
            with_object;
    } cases[] = {
        {"net_nconnect_thread, on_work",
         [](std::function<void(thread_object, own_stop &, std::function<void()>)> test) {
             self_stopping_job object;
             test(operations_of(object), object.seen, [] {});
         }},
        {"net_connect_thread, on_connect_error",
         [closed_port](std::function<void(thread_object, own_stop &, std::function<void()>)> test) {
             self_stopping_connection object;
             auto attempt = [&object, closed_port] {
                 object.request_connect("127.0.0.1", closed_port, 5, 1);
             };
             test(operations_of(object), object.seen, attempt);
         }},
    };
    for (const hook_case &c : cases) {
        SCOPED_TRACE(c.name);
        c.with_object([](thread_object object, own_stop &seen, std::function<void()> drive) {
            log_capture log;
            ASSERT_TRUE(object.start());
            drive();
            ASSERT_TRUE(wait_until([&] { return seen.tried.load(); }));
            EXPECT_FALSE(seen.result.load());
            EXPECT_NE(log.messages().find("thread stop refused: called on the thread itself\n"),
                      std::string::npos)
                << log.messages();
            EXPECT_EQ(log.messages().find("pthread_join: failed"), std::string::npos);
            // Still running, and still the only thread of the object.
            EXPECT_FALSE(object.start());
            const int passes = seen.passes;
            EXPECT_TRUE(wait_until([&] {
                drive();  // a connect is taken only once the thread is back OFFLINE
                return seen.passes > passes;
            }));
            auto before = std::chrono::steady_clock::now();
            EXPECT_TRUE(object.stop());
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
            const int after_stop = seen.passes;
            let_run(std::chrono::milliseconds(50));
            EXPECT_EQ(seen.passes, after_stop) << "a thread still runs after the stop";
        });
    }
}

}  // namespace
