#include "network/system/net_locked_status.h"

int32_t net_locked_status::get()
{
    net_shared_guard guard(lock, source, __LINE__);
    return machine.status;
}

void net_locked_status::request(int32_t s)
{
    net_exclusive_guard guard(lock, source, __LINE__);
    machine.request(s);
}

void net_locked_status::init(int32_t s)
{
    net_exclusive_guard guard(lock, source, __LINE__);
    machine.prev_status = machine.status;
    machine.status = s;
    machine.next_status = s;
    machine.entering = 1;
}

void net_locked_status::advance()
{
    net_exclusive_guard guard(lock, source, __LINE__);
    machine.advance();
}

int32_t net_locked_status::advance_and_get()
{
    net_exclusive_guard guard(lock, source, __LINE__);
    machine.advance();
    return machine.status;
}

bool net_locked_status::is_entering()
{
    net_shared_guard guard(lock, source, __LINE__);
    return machine.entering != 0;
}

void net_locked_status::clear_entering()
{
    net_exclusive_guard guard(lock, source, __LINE__);
    machine.entering = 0;
}

bool net_locked_status::take_entry()
{
    net_exclusive_guard guard(lock, source, __LINE__);
    return machine.take_entry();
}

bool net_locked_status::begin_pass(int32_t *current)
{
    net_exclusive_guard guard(lock, source, __LINE__);
    bool entering = machine.enter_next();
    *current = machine.status;
    return entering;
}
