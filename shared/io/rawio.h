// Headerless arrays on disk: correspondence files and raw 16-bit scans.
#pragma once
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "output.h"

// Writes count elements as they lie in memory, replacing the file only when
// complete. Returns false (after reporting the file) on failure.
template <typename T>
bool writeOutput(const T* values, const std::string& path, int count)
{
    return writeFileAtomically(path, {{values, size_t(int64_t(count)) * sizeof(T)}}, false);
}

// Reads a whole file as elements of T; trailing bytes that do not fill an
// element are ignored. A missing or unreadable file gives an empty sequence.
template <typename T>
std::vector<T> readFile(const char* path)
{
    std::vector<T> result;
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file)
        return result;
    std::streamoff size = file.tellg();
    if (size <= 0)
        return result;
    int64_t count = int64_t(size) / int64_t(sizeof(T));
    if (count > INT32_MAX)
        count = INT32_MAX;  // the element count is a 32-bit int
    file.seekg(0);
    result.resize(size_t(count));
    file.read(reinterpret_cast<char*>(result.data()), std::streamsize(count * sizeof(T)));
    result.resize(size_t(file.gcount()) / sizeof(T));
    return result;
}
