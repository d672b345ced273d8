// Placeholder until the routines land.
#include "transforms.h"
#include <cstdlib>
void dt1sq(float*, int*, int, float, int, int*, float*, float*, int*) { abort(); }
void dt3x(float*, int*, int, float, float, float) { abort(); }
