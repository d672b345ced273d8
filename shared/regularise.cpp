// Placeholder until the routines land.
#include "regularise.h"
#include <cstdlib>
void regularisationMST(float*, int*, const float*, std::vector<int>, const float*, int, int, Image) { abort(); }
void regularisation(float*, int*, const float*, const int*, const int*, const float*, const float*, int, int, int) { abort(); }
