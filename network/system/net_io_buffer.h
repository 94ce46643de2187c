// The byte store behind every stream and datagram reader and writer: `held` bytes starting at
// `start` in a fixed area of `capacity` bytes. Taking bytes from the front only moves `start`,
// so draining many small frames costs nothing per frame; the bytes move to the front only when
// an append needs the room at the end. To callers it behaves exactly like a buffer whose
// bytes always begin at offset 0.
#pragma once

#include <stdint.h>
#include <string.h>

class net_io_buffer {
public:
    net_io_buffer(uint8_t *area, uint32_t capacity) : area(area), capacity(capacity) {}

    uint32_t size() const { return capacity; }
    uint32_t held() const { return count; }
    uint32_t free_space() const { return capacity - count; }
    const uint8_t *front() const { return area + start; }
    uint8_t *front() { return area + start; }

    // Removes n (at most held) bytes from the front.
    void consume(uint32_t n)
    {
        start += n;
        count -= n;
        if (count == 0) start = 0;
    }

    // Copies min(n, held) bytes from the front to `out` and removes them; returns the count.
    uint32_t take(void *out, uint32_t n)
    {
        if (n > count) n = count;
        if (n) memcpy(out, front(), n);
        consume(n);
        return n;
    }

    // Room for n (at most free_space) more bytes at the end, contiguous. Commit what was
    // written there with append_committed.
    uint8_t *tail_for(uint32_t n)
    {
        if (start + count + n > capacity) {
            memmove(area, area + start, count);
            start = 0;
        }
        return area + start + count;
    }
    void append_committed(uint32_t n) { count += n; }

    // Appends n (at most free_space) bytes.
    void append(const void *bytes, uint32_t n)
    {
        if (n) memcpy(tail_for(n), bytes, n);
        append_committed(n);
    }

    void clear()
    {
        start = 0;
        count = 0;
    }

private:
    uint8_t *area;
    uint32_t capacity;
    uint32_t start = 0;
    uint32_t count = 0;
};
