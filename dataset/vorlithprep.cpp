// vorlithprep: a case's inhale and exhale raw scans cropped and resampled onto
// the case's prepared grid, written as the fixed and moving volumes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "geometry.h"
#include "io/image.h"
#include "io/output.h"
#include "prepoptions.h"

namespace {

// Resamples one scan and writes it with its voxel size on the prepared grid
// (1 mm for the inhale scan, the stretched exhale spacing for the exhale
// scan); the volume is released after writing.
bool prepareScan(const PrepOptions& p, char letter, const std::string& path)
{
    float size[3];
    copdVoxelSize(p.caseNumber, letter, size);
    return writeImage(path, copdAffine(p.folder.c_str(), p.caseNumber, letter), {size[0], size[1], size[2]});
}

int run(int argc, char** argv)
{
    PrepOptions p = vorlithprep::parseArguments(argc, argv);
    requireWritableOutput(p.fixedPath, 'F', "fixed volume to write");
    requireWritableOutput(p.movingPath, 'M', "moving volume to write");
    // Both scans are checked first so that a missing exhale scan leaves no fixed volume behind.
    copdRequireRawScan(p.folder.c_str(), p.caseNumber, 'i');
    copdRequireRawScan(p.folder.c_str(), p.caseNumber, 'e');
    // The exhale scan is read after the fixed volume is written.
    const std::string exhaleScan = p.folder + "/copd" + std::to_string(p.caseNumber) + "_eBHCT.img";
    if (sameFile(p.fixedPath, exhaleScan))
        refuseOption(std::string("The fixed volume ") + p.fixedPath + " would replace the exhale scan " + exhaleScan +
                     " before it is read; name another file for -F. Exiting.");
    bool fixedWritten = prepareScan(p, 'i', p.fixedPath);
    bool movingWritten = prepareScan(p, 'e', p.movingPath);
    return fixedWritten && movingWritten ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }
