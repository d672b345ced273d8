// libFuzzer target: see fuzzNiftiReader in entries.h.
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzNiftiReader(data, size);
    return 0;
}
