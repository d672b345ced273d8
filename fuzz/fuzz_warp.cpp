// libFuzzer target: see fuzzWarpOptions in entries.h.
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzWarpOptions(data, size);
    return 0;
}
