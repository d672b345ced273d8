// Reading a per-landmark error file as vorlithscore -o writes it: an
// optional header line, then rows "index,...,error_mm" (index from 1).
#pragma once
#include <string>
#include <vector>

struct LandmarkErrors {
    std::vector<int> index;    // as written, from 1
    std::vector<float> error;  // mm, the last field of each row
};

// Reads path into errors. Returns false with problem set ("cannot be read",
// "holds no rows", or the line that is not a row) when the file is missing,
// has no rows, or a line after the first is not a row.
bool readLandmarkErrors(const std::string& path, LandmarkErrors& errors, std::string& problem);
