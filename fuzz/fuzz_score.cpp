// libFuzzer target: see fuzzScoreOptions in entries.h.
#include "entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzScoreOptions(data, size);
    return 0;
}
