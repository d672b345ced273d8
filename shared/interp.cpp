// Placeholder until the routines land.
#include "interp.h"
#include <cstdlib>
void interp3(float*, const float*, const float*, const float*, const float*, int, int, int, int, int, int, bool) { abort(); }
void upsampleDeformations2(float*, const float*, int, int, int, int, int, int) { abort(); }
