// Placeholder until the routines land.
#include "geometry.h"
#include <cstdlib>
Image copdAffine(const char*, int, char) { abort(); }
void warpAffine(float*, const int16_t*, const float*, int, int, int, int, int, int) { abort(); }
void homogMult(float*, const float*, const float*, int) { abort(); }
