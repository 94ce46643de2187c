// packed_size of arbitrary format strings against the codec's description, counted without
// overflow. A format whose size an int cannot hold must never pass a size check: its result
// may not be a small or negative number.
#include <limits.h>

#include "codec_model.h"
#include "fuzz_support.h"
#include "network/system/net_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string format(reinterpret_cast<const char *>(data), size);
    format.resize(strnlen(format.c_str(), format.size()));
    uint64_t expected = model_packed_size(format);
    int real = packed_size(format.c_str());
    if (expected <= INT_MAX)
        FUZZ_CHECK(static_cast<uint64_t>(real) == expected);
    else
        FUZZ_CHECK(real == INT_MAX);
    return 0;
}
