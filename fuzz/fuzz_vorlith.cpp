// libFuzzer target: see fuzzVorlithOptions in entries.h.
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzVorlithOptions(data, size);
    return 0;
}
