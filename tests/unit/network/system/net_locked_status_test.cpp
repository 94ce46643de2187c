#include "network/system/net_locked_status.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/log_capture.h"

namespace {

// A status whose lock the test can hold: taking it again on the same thread fails (EDEADLK),
// which is how a failed lock is provoked here.
class held_status : public net_locked_status {
public:
    held_status() : net_locked_status(0, "network/client/owner") { create(); }
    ~held_status() { destroy(); }
    bool hold() { return lock.lock_exclusive() == 0; }
    void release() { lock.unlock(); }
};

struct failing_call {
    const char *kind;                            // "exclusive" or "shared"
    std::function<int(net_locked_status &)> call;  // makes the call, returns its line
};

// Each call and the line it stands on are written on one line.
const failing_call calls[] = {
    {"shared", [](net_locked_status &s) { s.get(); return __LINE__; }},
    {"exclusive", [](net_locked_status &s) { s.request(1); return __LINE__; }},
    {"exclusive", [](net_locked_status &s) { s.init(1); return __LINE__; }},
    {"exclusive", [](net_locked_status &s) { s.advance(); return __LINE__; }},
    {"exclusive", [](net_locked_status &s) { s.advance_and_get(); return __LINE__; }},
    {"shared", [](net_locked_status &s) { s.is_entering(); return __LINE__; }},
    {"exclusive", [](net_locked_status &s) { s.clear_entering(); return __LINE__; }},
    {"exclusive", [](net_locked_status &s) { s.take_entry(); return __LINE__; }},
    {"exclusive", [](net_locked_status &s) { int32_t c; s.begin_pass(&c); return __LINE__; }},
};

// A failed lock names the owner's file and the line of the owner's call, never a line of the
// shared unit.
TEST(LockedStatus, FailedLockNamesTheOwnersFileAndTheLineOfItsCall)
{
    for (const failing_call &c : calls) {
        held_status status;
        ASSERT_TRUE(status.hold());
        log_capture log;
        int line = c.call(status);
        std::string messages = log.messages();
        status.release();
        SCOPED_TRACE(line);
        EXPECT_EQ(messages, std::string(c.kind) + " lock: failed at network/client/owner(" +
                                std::to_string(line) + ")\n");
    }
}

}  // namespace
