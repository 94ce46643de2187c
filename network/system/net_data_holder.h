// A list of byte strings kept back to back in one fixed 64 KiB area, in the order they were
// added; any one can be taken out. Not locked: the owner guards it.
#pragma once

#include <stdint.h>

class net_data_holder {
public:
    static constexpr int max_entries = 1024;
    static constexpr int data_size = 65536;

    net_data_holder();
    virtual ~net_data_holder();
    net_data_holder(const net_data_holder &) = delete;
    net_data_holder &operator=(const net_data_holder &) = delete;

    // 1 when appended; 0 (logged, holder unchanged) when the bytes or the entry do not fit.
    int add(const void *bytes, unsigned length);
    // 1 when removed; 0 (logged) for an index outside 0..count-1.
    int remove(int index);
    void clear();
    int get_count() const { return count; }
    // The entry's first byte, valid until the next remove or clear; null (logged) for a bad index.
    uint8_t *get_address(int index);
    // The entry's size; 0 (logged) for a bad index.
    int get_size(int index) const;

private:
    struct entry {
        int offset;
        int size;
    };

    bool valid(int index) const { return index >= 0 && index < count; }

    entry *entries;
    int capacity;
    int count;
    uint8_t data[data_size];
    int used;
};
