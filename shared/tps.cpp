// Placeholder until the routines land.
#include "tps.h"
#include <cstdlib>
bool tpsDenseField(float*, const float*, std::vector<int>, int, int, int) { abort(); }
