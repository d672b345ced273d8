// libFuzzer target: see fuzzNiftiGeometry in entries.h.
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzNiftiGeometry(data, size);
    return 0;
}
