// Placeholder until the routines land.
#include "mind.h"
#include <cstdlib>
void imshift(const float*, float*, int, int, int, int, int, int) { abort(); }
void descriptor(float*, const float*, int, int, int, int, float) { abort(); }
Image quantisedMIND(Image, int, float) { abort(); }
