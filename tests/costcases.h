// Volumes and search settings the similarity cost is checked on, by the
// clamped loop and by every instruction-set path.
#pragma once
#include <vector>

struct CostCase {
    int m, n, o;     // volume
    int R, r, q, S;  // patch radius, search radius, quantisation, patch skip
};

inline const std::vector<CostCase>& costCases()
{
    static const std::vector<CostCase> cases = {
        {24, 22, 20, 3, 4, 2, 2}, {24, 22, 20, 2, 5, 1, 1}, {17, 30, 19, 1, 2, 3, 1},
        {40, 9, 12, 2, 3, 2, 1},  {10, 10, 10, 0, 6, 1, 1}, {33, 29, 31, 3, 6, 2, 2},
        // Search ranges of many groups of four labels, samples clamped along
        // i at either end.
        {70, 12, 11, 3, 16, 2, 2}, {41, 13, 12, 2, 8, 1, 1}, {30, 9, 9, 1, 12, 1, 1},
        // Fewer labels along i than one vector holds; a single label.
        {12, 11, 10, 2, 1, 2, 1}, {9, 8, 7, 1, 0, 1, 1},
        // Gathered words beyond one block: the label cube is split into
        // tiles along k; 343 samples.
        {50, 48, 46, 3, 10, 2, 1},
        // Runs that share no entries (q = 7 against S = 1): tiles along j too.
        {40, 30, 30, 3, 8, 7, 1},
    };
    return cases;
}
