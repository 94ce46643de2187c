/*
 * Copies bounded text with strnlen and memcpy, always terminating the destination.
 */
#include "network/system/net_text.h"

#include <string.h>

void copy_text(char *to, const char *from, size_t size)
{
    const size_t length = from != nullptr ? strnlen(from, size - 1) : 0;
    if (length > 0) memcpy(to, from, length);
    to[length] = '\0';
}
