// Option table of vorlithwarp.
#include "warpoptions.h"

#include <string>
#include <vector>

#include "cli/cli.h"

namespace {
// Built during static initialisation, so parseArguments must not be called from another source
// file's static initialiser, where this string may not exist yet.
const std::string rule(77, '=');
}  // namespace

// Fills one local WarpOptions through callbacks: the tables below pair each option with a setter
// writing into it, and parseCommandLine gets those tables. A new option therefore needs a field in
// the struct and an entry here.
WarpOptions vorlithwarp::parseArguments(int argc, char** argv)
{
    WarpOptions files;
    // Makes a setter bound to one string of files. The inner lambda captures the caller's string
    // itself, not the parameter, so it stays valid after name returns, but only while files lives.
    // Assigning from v copies the characters, so argv's text is not referenced later; v must not
    // be null.
    auto name = [](std::string& target) { return [&target](const char* v) { target = v; }; };
    // Letters are case-sensitive: -M is the moving volume and -m the mask, -X the points file and
    // -x its space. A field whose setter never runs stays empty.
    std::vector<CliOption> options = {
        {'M', true, true, "moving volume", name(files.movingPath), "NIfTI", "", ""},
        {'O', true, true, "correspondence file", name(files.correspondencePath), "6 floats per keypoint", "",
         "at least four correspondences"},
        {'W', true, true, "warped volume to write", name(files.warpedPath), "NIfTI", "", ""},
        {'D', false, true, "dense displacement field to write", name(files.fieldPath), "NIfTI vector volume, mm", "",
         ""},
        {'J', false, true, "Jacobian determinant volume to write", name(files.jacobianPath), "NIfTI", "", ""},
        {'F', false, true, "fixed volume: outputs on its grid in physical space", name(files.fixedPath), "NIfTI", "",
         ""},
        {'m', false, true, "mask of the voxels the Jacobian figures cover", name(files.maskPath), "NIfTI", "",
         "the Jacobian's figures inside it; with --accurate, labels 1, 2, ... (lobes, at most 64) get a spline "
         "each"},
        {'X', false, true, "points of the fixed volume to carry over (x,y,z rows)", name(files.pointsPath), "CSV, mm",
         "", "with -F and -Y"},
        {'Y', false, true, "moved points to write", name(files.movedPointsPath), "CSV, mm", "", "with -X"},
        {'x', false, true, "space of the point rows", name(files.pointSpace), "", "ras", "ras, lps or voxel"},
    };
    std::vector<std::string> usage = {rule, "Usage (required input arguments):",
                                      "./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz", rule};
    // Takes no value, so its callback just sets the bool; without the flag, accurate keeps its
    // default of false.
    const std::vector<CliFlag> flags = {
        {"accurate",
         "the dense field of the accurate path: every coarse spline sample at the voxel it was evaluated at, the "
         "spline relaxed at each keypoint; with -m of several labels (lobes), each label's voxels get the spline "
         "through its own keypoints, blended over 3 mm either side of the borders across them while each "
         "label keeps its own motion along them (sliding) from close to the border, as close as a Jacobian "
         "determinant of at least 0.25 there allows; for correspondences of vorlith --accurate",
         [&files] { files.accurate = true; }}};
    parseCommandLine(argc, argv, 3, usage, options, 3,
                     {"vorlithwarp", "./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz [-D field.nii.gz] "
                                     "[-J jacobian.nii.gz] [--accurate]",
                      "./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz -J jacobian.nii.gz"},
                     flags);
    return files;
}
