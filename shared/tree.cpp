// Placeholder until the routines land.
#include "tree.h"
#include <cstdlib>
void edgeGraph(float*, std::vector<int>, Image) { abort(); }
void primsMST(int*, int*, float*, const float*, int) { abort(); }
