// Placeholder until the routines land.
#include "cost.h"
#include <cstdlib>
int labelCount(int) { abort(); }
void similarityCost(float*, Image, Image, std::vector<int>, int, int, int, int, float) { abort(); }
