// The status machine every stepped object and thread uses: a change only records the next
// status and raises the entering flag; the top of the next pass makes it current; the branch
// of the new status then takes the flag once and runs its entry actions.
#pragma once

#include <stdint.h>

struct net_status_machine {
    int32_t status;
    int32_t next_status;
    int32_t prev_status;
    uint8_t entering;

    explicit net_status_machine(int32_t initial)
        : status(initial), next_status(initial), prev_status(initial), entering(1)
    {
    }

    // Takes effect at the top of the next pass.
    void request(int32_t s)
    {
        next_status = s;
        entering = 1;
    }

    // Makes `s` current (and next) at once, with its entry actions due.
    void init(int32_t s)
    {
        prev_status = status;
        status = s;
        next_status = s;
        entering = 1;
    }

    // Top of a pass: a pending change becomes current; the flag stays raised for the branch.
    void advance()
    {
        if (entering) {
            prev_status = status;
            status = next_status;
        }
    }

    // Branch start: true exactly once after each change (clears the flag).
    bool take_entry()
    {
        if (!entering) return false;
        entering = 0;
        return true;
    }

    // advance() then take_entry(): what a single-threaded step does at its top.
    bool enter_next()
    {
        advance();
        return take_entry();
    }
};
