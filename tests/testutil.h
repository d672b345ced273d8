// Shared test helpers: temporary folders, running the real programs, and
// NIfTI fixtures written byte by byte.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A fresh folder under the system's temporary folder; removed by the caller
// with removeTree when wanted.
std::string makeTempDir();
void removeTree(const std::string& path);

struct RunResult {
    int status;       // exit status as the shell sees it (255 for -1)
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a shell command line, capturing both streams.
RunResult runCommand(const std::string& commandLine);

// Writes a NIfTI-1 file with the given header fields and raw voxel bytes.
void writeNiftiFixture(const std::string& path, int m, int n, int o, int datatype, const void* voxels, size_t bytes,
                       bool gzip = true, int dim0 = 3, int dim4 = 1, float voxOffset = 352.0f,
                       const std::function<void(unsigned char*)>& patchHeader = nullptr);

// The whole content of a file, decompressed when it is gzip.
std::vector<unsigned char> readAllBytes(const std::string& path, bool gunzip = false);

// Writes a float volume as a NIfTI file through the library's writer.
void writeFloatVolume(const std::string& path, const std::vector<float>& voxels, int m, int n, int o);

// Rows x,y,z of a point file (a header line and other rows without three numbers skipped).
std::vector<double> readPoints(const std::string& path);
