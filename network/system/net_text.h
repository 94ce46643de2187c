// Fixed-size text fields: every object keeps its texts in arrays of its own.
#pragma once

#include <stddef.h>

// Copies at most `size` - 1 characters of `from` into `to` and always terminates it; a null
// `from` gives an empty text. `size` must be at least 1.
void copy_text(char *to, const char *from, size_t size);

template <size_t size>
void copy_text(char (&to)[size], const char *from)
{
    copy_text(to, from, size);
}
