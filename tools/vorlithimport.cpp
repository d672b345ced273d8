// vorlithimport: a user's own pair of chest CT scans (NIfTI-1) made into the
// fixed volume, moving volume and lung mask vorlith registers.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/cli.h"
#include "importoptions.h"
#include "importscan.h"
#include "io/image.h"

namespace {

// Any code other than 's' or 'q' falls to the last text, so an unknown source reads as voxel size
// alone.
const char* sourceName(char source)
{
    return source == 's' ? "sform" : source == 'q' ? "qform" : "voxel size alone (no sform or qform)";
}

// Called once per scan by reportPair. The scan's own grid and spacing come first, then the lung
// box, which is counted on another grid.
void reportScan(const char* role, const std::string& path, const ScanReport& scan, double voxelMm)
{
    if (scan.nonFinite > 0)
        fprintf(stderr, "Warning: %lld voxels of %s are not finite; they are taken as -1024 HU.\n",
                static_cast<long long>(scan.nonFinite), path.c_str());
    const char axisName[3] = {'i', 'j', 'k'};
    // Each axis prints as a sign and a letter: sign -1 with axis 0 gives "-i", and sign 1 with
    // axis 2 gives "+k". The axis values index axisName, so they must stay within 0..2.
    printf("%s scan %s: %dx%dx%d voxels of %.4f x %.4f x %.4f mm, placed by the %s; imported axes %c%c %c%c %c%c\n",
           role, path.c_str(), scan.grid.m, scan.grid.n, scan.grid.o, scan.voxelMm[0], scan.voxelMm[1],
           scan.voxelMm[2], sourceName(scan.source), scan.order.sign[0] > 0 ? '+' : '-',
           axisName[scan.order.axis[0]], scan.order.sign[1] > 0 ? '+' : '-', axisName[scan.order.axis[1]],
           scan.order.sign[2] > 0 ? '+' : '-', axisName[scan.order.axis[2]]);
    // The box is in voxels of the isotropic grid of voxelMm, not of the scan's own grid, so that
    // grid's size is printed with it. Without a measurement the line is left out.
    if (scan.lungsMeasured) {
        const VoxelBox& b = scan.lungs;
        printf("%s lungs: box %d..%d x %d..%d x %d..%d of its %dx%dx%d grid of %g mm voxels\n", role, b.lo[0], b.hi[0],
               b.lo[1], b.hi[1], b.lo[2], b.hi[2], scan.isotropic.m, scan.isotropic.n, scan.isotropic.o, voxelMm);
    }
}

void reportPair(const ImportOptions& options, const ImportedPair& pair)
{
    reportScan("Fixed", options.fixedPath, pair.fixedScan, options.voxelMm);
    const VoxelBox& f = pair.fixedBox;
    printf("Fixed volume: %dx%dx%d voxels of %g mm, box %d..%d x %d..%d x %d..%d with the margin\n", pair.fixed.m,
           pair.fixed.n, pair.fixed.o, options.voxelMm, f.lo[0], f.hi[0], f.lo[1], f.hi[1], f.lo[2], f.hi[2]);
    reportScan("Moving", options.movingPath, pair.movingScan, options.voxelMm);
    const float* s = pair.moving.geometry.voxelSize;
    // Only a prealigned pair has a moving box and stretch to report. Otherwise the moving volume
    // is sampled at the fixed volume's world positions. The voxel size is printed either way.
    if (options.prealign) {
        const VoxelBox& b = pair.movingBox;
        printf("Moving box %d..%d x %d..%d x %d..%d stretched onto the fixed grid by %.4f x %.4f x %.4f: moving "
               "voxels of %.4f x %.4f x %.4f mm\n",
               b.lo[0], b.hi[0], b.lo[1], b.hi[1], b.lo[2], b.hi[2], pair.stretch[0], pair.stretch[1],
               pair.stretch[2], s[0], s[1], s[2]);
    } else {
        printf("Moving volume: the fixed volume's world positions in the moving scan, voxels of %.4f x %.4f x %.4f "
               "mm\n",
               s[0], s[1], s[2]);
    }
}

// The pair is imported and reported before the output folder is touched, so a failed mkdir still
// leaves the report on screen.
int run(int argc, char** argv)
{
    ImportOptions options = vorlithimport::parseArguments(argc, argv);
    ImportSettings settings;
    settings.voxelMm = options.voxelMm;
    settings.prealign = options.prealign;
    ImportedPair pair = importScans(options.fixedPath, options.movingPath, settings);
    reportPair(options, pair);
    // A folder that already exists is accepted, which lets an import be repeated into it. mkdir
    // makes only the last part of the path, so a missing parent ends the run here.
    if (mkdir(options.folder.c_str(), 0777) != 0 && errno != EEXIST) {
        printf("File error. Could not make the output folder %s: %s. Exiting.\n", options.folder.c_str(),
               strerror(errno));
        return 1;
    }
    // Resampled floats: the fastest level shrinks them as much as the default, on every worker.
    bool written = writeImage(options.folder + "/fixed.nii.gz", pair.fixed, pair.fixed.geometry, Compression::blocks);
    // The write stands left of && so that it runs even when an earlier one failed. If the fixed
    // volume fails, the moving volume and mask are still tried, and the exit code is 1.
    written = writeImage(options.folder + "/moving.nii.gz", pair.moving, pair.moving.geometry, Compression::blocks) &&
              written;
    written = writeImage(options.folder + "/mask.nii.gz", pair.mask, pair.mask.geometry) && written;
    return written ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }
