// libFuzzer target: see fuzzPointFile in entries.h.
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzPointFile(data, size);
    return 0;
}
