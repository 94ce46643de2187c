/*
 * Waits double after each failure until they reach cap_ms, then stay there: for (250, 5000) the
 * calls return 250, 500, 1000, 2000, 4000, then 5000 from then on.
 */
#include "daylog_ship/ship_backoff.h"

int32_t ship_backoff::next_delay_ms()
{
    int64_t delay = first_ms;
    for (int32_t i = 0; i < tries && delay < cap_ms; ++i) delay *= 2;
    if (tries < INT32_MAX) ++tries;
    return delay < cap_ms ? static_cast<int32_t>(delay) : cap_ms;
}
