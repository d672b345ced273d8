// Placeholder until the routines land.
#include "foerstner.h"
#include <cstdlib>
// Calling any of these four functions ends the process through abort, so none returns or writes
// its buffers.
Image foerstnerOperator(Image, float) { abort(); }
std::vector<int> foerstnerKeypoints(Image, Image, int, float) { abort(); }
void dt3x(float*, int, int, int) { abort(); }
void dt1sqi(float*, int, int, int*, float*, float*) { abort(); }
