// Every thread class starts and stops its thread through the same frame: a second start is
// refused (no second thread), and a stop without a running thread returns false without
// touching an empty thread handle.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "network/client/net_connect_thread.h"
#include "network/client/net_nconnect_thread.h"
#include "network/server/net_worker_thread.h"
#include "support/log_capture.h"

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

}  // namespace
