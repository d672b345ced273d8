// libFuzzer target: see fuzzErrorFile in entries.h.
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzErrorFile(data, size);
    return 0;
}
