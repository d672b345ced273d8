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
#include "prepoptions.h"

namespace {

// Resamples one scan and writes it with its voxel size on the prepared grid
// (1 mm for the inhale scan, the stretched exhale spacing for the exhale
// scan); the volume is released after writing.
bool prepareScan(const PrepOptions& p, char letter, const char* path)
{
    float size[3];
    copdVoxelSize(p.caseNumber, letter, size);
    return writeImage(path, copdAffine(p.folder, p.caseNumber, letter), {size[0], size[1], size[2]});
}

}  // namespace

int main(int argc, char** argv)
{
    PrepOptions p = vorlithprep::parseArguments(argc, argv);
    // Both scans are checked first so that a missing exhale scan leaves no fixed volume behind.
    copdRequireRawScan(p.folder, p.caseNumber, 'i');
    copdRequireRawScan(p.folder, p.caseNumber, 'e');
    bool fixedWritten = prepareScan(p, 'i', p.fixedPath);
    bool movingWritten = prepareScan(p, 'e', p.movingPath);
    return fixedWritten && movingWritten ? 0 : 1;
}
