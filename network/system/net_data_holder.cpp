/*
 * Keeps variable-length byte strings packed in one fixed area, with an entry table of offset and
 * size in the order added, so offsets rise with the index. Adding appends at `used`; removing
 * slides the later bytes down over the gap and lowers the later entries' offsets to match, keeping
 * the area gap-free.
 */
#include "network/system/net_data_holder.h"

#include <string.h>

#include "network/system/net_logging.h"

net_data_holder::net_data_holder()
    : entries(new entry[max_entries]), capacity(max_entries), count(0), data{}, used(0)
{
}

net_data_holder::~net_data_holder() { delete[] entries; }

int net_data_holder::add(const void *bytes, unsigned length)
{
    if (length > static_cast<unsigned>(data_size - used)) {
        log_printf("DATA HOLDER: BUFFER OVER!!");
        return 0;
    }
    if (count >= capacity) {
        log_printf("DATA HOLDER: ENTRY OVER!!");
        return 0;
    }
    entries[count] = {used, static_cast<int>(length)};
    ++count;
    if (length) memcpy(data + used, bytes, length);
    used += static_cast<int>(length);
    return 1;
}

int net_data_holder::remove(int index)
{
    if (!valid(index)) {
        log_printf("DATA HOLDER: BAD INDEX TO DELETE!!");
        return 0;
    }
    const int offset = entries[index].offset;
    const int size = entries[index].size;
    // Example: sizes 5, 3, 4 at offsets 0, 5, 8; removing index 1 moves bytes 8..11 to 5, used
    // falls from 12 to 9 and the last entry's offset becomes 5.
    if (offset + size < used) memmove(data + offset, data + offset + size, used - offset - size);
    used -= size;
    for (int i = 0; i < count; ++i)
        if (i != index && entries[i].offset > offset) entries[i].offset -= size;
    memmove(entries + index, entries + index + 1, (count - index - 1) * sizeof(entry));
    --count;
    return 1;
}

void net_data_holder::clear()
{
    // Only the counters reset; the old bytes stay until later adds overwrite them.
    count = 0;
    used = 0;
}

uint8_t *net_data_holder::get_address(int index)
{
    if (!valid(index)) {
        log_printf("DATA HOLDER: BAD INDEX TO GET ADDRESS!!");
        return nullptr;
    }
    return data + entries[index].offset;
}

int net_data_holder::get_size(int index) const
{
    if (!valid(index)) {
        log_printf("DATA HOLDER: BAD INDEX TO GET SIZE!!");
        return 0;
    }
    return entries[index].size;
}
