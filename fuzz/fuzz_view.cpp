// libFuzzer target: see fuzzViewOptions in entries.h.
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzViewOptions(data, size);
    return 0;
}
