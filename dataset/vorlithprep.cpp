// vorlithprep: a case's inhale and exhale raw scans cropped and resampled onto
// the case's 1 mm prepared grid, written as the fixed and moving volumes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "geometry.h"
#include "image.h"

namespace {

struct PrepOptions {
    char folder[200] = "";
    int caseNumber = 1;
    char fixedPath[200] = "";
    char movingPath[200] = "";
};

const std::string rule(77, '=');

PrepOptions parseArguments(int argc, char** argv)
{
    PrepOptions p;
    const std::vector<std::string> usage = {
        rule,
        "Usage (required input arguments):",
        "./vorlithprep -f copd_img_folder -C casenum -F fixed.nii.gz -M moving.nii.gz",
        rule,
    };
    auto name = [](char* buffer) { return [buffer](const char* v) { strcpy(buffer, v); }; };
    std::vector<CliOption> options = {
        {'F', true, true, "fixed volume to write", name(p.fixedPath)},
        {'M', true, true, "moving volume to write", name(p.movingPath)},
        {'f', true, true, "folder of the raw scans", name(p.folder)},
        {'C', true, false, "case number", [&p](const char* v) { p.caseNumber = atoi(v); }},
    };
    parseCommandLine(argc, argv, 4, usage, options, 4);
    if (!copdCaseValid(p.caseNumber))
        refuseOption("Invalid case number " + std::to_string(p.caseNumber) + " for -C: the dataset has cases 1 to " +
                     std::to_string(copdCases) + ".");
    return p;
}

// Resamples one scan and writes it with 1 mm voxels; the volume is released after writing.
bool prepareScan(const PrepOptions& p, char letter, const char* path)
{
    Image scan = copdAffine(p.folder, p.caseNumber, letter);
    bool written = writeImage(path, scan, {1.0f, 1.0f, 1.0f});
    delete[] scan.data;
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    PrepOptions p = parseArguments(argc, argv);
    // Both scans are checked first so that a missing exhale scan leaves no fixed volume behind.
    copdRequireRawScan(p.folder, p.caseNumber, 'i');
    copdRequireRawScan(p.folder, p.caseNumber, 'e');
    bool fixedWritten = prepareScan(p, 'i', p.fixedPath);
    bool movingWritten = prepareScan(p, 'e', p.movingPath);
    return fixedWritten && movingWritten ? 0 : 1;
}
