// Shared by the examples: a bounded wait, so that no example hangs on a silent peer.
#pragma once

#include <time.h>

// Polls `done` every 10 ms until it holds or `seconds` have passed; true when it held.
template <typename Done>
bool wait_until(Done done, int seconds)
{
    const struct timespec pause = {0, 10 * 1000 * 1000};
    for (long looks = seconds * 100L; looks > 0; --looks) {
        if (done()) return true;
        nanosleep(&pause, nullptr);
    }
    return done();
}
