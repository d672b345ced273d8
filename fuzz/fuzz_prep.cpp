// libFuzzer target: see fuzzPrepOptions in entries.h.
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzPrepOptions(data, size);
    return 0;
}
