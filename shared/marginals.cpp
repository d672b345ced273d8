// Placeholder until the routines land.
#include "marginals.h"
#include <cstdlib>
// Each routine ends the process through abort() when called, before it touches any argument.
void subMinimum(float*, const float*, const float*, std::vector<int>, int, int, int) { abort(); }
void subMin(const float*, float*, int, int) { abort(); }
std::vector<int> correspondencePoints(std::vector<int>, const int*, int, int, int, int, int) { abort(); }
