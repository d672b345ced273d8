// Option table of vorlithview.
#include "viewoptions.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "dataset/geometry.h"

namespace {

// Reads the viewer's command line into a ViewOptions and refuses combinations that cannot be
// drawn. Each table entry holds a callback that stores or checks a single value while
// parseCommandLine runs. The rules between options come afterwards, since the options may appear
// in any order. Their order matters: once -f and -C are known to come together, the later checks
// for -O, -D and -E need to test only caseGiven.
const std::vector<std::string> usage = {
    "=============================================================================",
    "Usage (required input arguments):",
    "./vorlithview -F fixed.nii.gz -M moving.nii.gz -P view.png",
    "optional parameters:",
    " -W <warped moving volume> (adds its row and the comparison after registration)",
    " -m <mask of the fixed volume> (its centre of mass is the default point)",
    " -w <intensity window low,high> (default -1000,200)",
    " -p <point i,j,k the slices go through> (default mask centre, else volume centre)",
    " -c <checkerboard square in voxels> (default 0: differences)",
    " -f <landmark folder> -C <case number> (draws the case's landmarks near the slices)",
    " -O <correspondences.dat> (with -f, -C: moving panels show the inhale landmarks moved by its field)",
    " -D <field.nii.gz from vorlithwarp -D> (in place of -O: the inhale landmarks moved by that field)",
    " -E <tre.csv from vorlithscore -o> (with -f, -C: crosses coloured by their error, 0..5 mm)",
    " -J <jacobian.nii.gz from vorlithwarp -J> (adds a row of the Jacobian, blue < 1 < red)",
    " -b <mask outline on the fixed panels: 1 (default) or 0>",
    "=============================================================================",
};

}  // namespace

ViewOptions vorlithview::parseArguments(int argc, char** argv)
{
    ViewOptions opt;
    // Kept apart from caseNumber, whose default 0 could not be told from an explicit "-C 0"; that
    // input must still reach the range check.
    bool caseGiven = false;
    // Builds a callback that copies the argument into the given string. It holds a reference to a
    // member of opt, so opt must stay alive and in place until parsing is done.
    auto name = [](std::string& target) { return [&target](const char* v) { target = v; }; };
    std::vector<CliOption> table = {
        {'F', true, true, "fixed volume", name(opt.fixed), "NIfTI", "", ""},
        {'M', true, true, "moving volume", name(opt.moving), "NIfTI", "", "on the fixed volume's grid"},
        {'P', true, true, "PNG to write", name(opt.output), "", "", ""},
        {'W', false, true, "warped volume", name(opt.warped), "NIfTI", "", "adds its row and the comparison"},
        {'m', false, true, "mask of the fixed volume", name(opt.mask), "NIfTI", "", "its centre of mass is the default point"},
        {'w', false, false, "intensity window",
         [&opt](const char* v) {
             char end;
             // The extra %c detects trailing text: "-1000,200" converts 2 items, while
             // "-1000,200x" converts 3 and is refused. The finite tests are needed because %f also
             // accepts inf and nan. An empty window such as "200,200" fails low < high.
             if (sscanf(v, "%f,%f%c", &opt.low, &opt.high, &end) != 2 || !std::isfinite(opt.low) ||
                 !std::isfinite(opt.high) || !(opt.low < opt.high))
                 refuseOption(std::string("Invalid window for -w: ") + v +
                              "; give low,high with low < high, e.g. -1000,200.");
         },
         "HU, low,high", "-1000,200", "low below high"},
        {'p', false, false, "point of the slices",
         [&opt](const char* v) {
             char end;
             // Exactly three conversions are wanted: "10,20" gives 2 and "10,20,30,4" gives 4,
             // both refused. Whether the point lies inside the grid is not tested here, as no
             // volume has been read yet.
             if (sscanf(v, "%d,%d,%d%c", &opt.point[0], &opt.point[1], &opt.point[2], &end) != 3)
                 refuseOption(std::string("Invalid point for -p: ") + v + "; give three voxel indices i,j,k.");
             // Tells an explicit 0,0,0 from the default point, which has the same values.
             opt.pointGiven = true;
         },
         "voxels, i,j,k", "the mask's centre, else the volume's centre", "inside the grid"},
        {'c', false, false, "checkerboard square",
         [&opt](const char* v) {
             long long c = 0;
             // The range is tested on the long long, so the narrowing to int below cannot change
             // the value.
             if (!readWhole(v, c) || c < 0 || c > 100000)
                 refuseOption(std::string("Invalid checkerboard square for -c: ") + v +
                              "; give a whole number of voxels (0 for differences).");
             opt.checker = int(c);
         },
         "voxels", "0, the differences", "0 to 100000"},
        {'f', false, true, "folder of the landmark files", name(opt.folder), "folder", "", "with -C: draws the case's landmarks"},
        {'O', false, true, "correspondence file", name(opt.correspondences), "6 floats per keypoint", "",
         "with -f and -C: moves the inhale landmarks by its field"},
        {'D', false, true, "displacement field", name(opt.field), "NIfTI vector volume, mm, from vorlithwarp -D", "",
         "in place of -O, with -f and -C; on the fixed volume's grid"},
        {'E', false, true, "landmark error file", name(opt.errors), "CSV from vorlithscore -o", "",
         "with -f and -C: crosses coloured by error"},
        {'J', false, true, "Jacobian volume", name(opt.jacobian), "NIfTI", "", "adds a row coloured around 1"},
        {'b', false, false, "mask outline switch",
         [&opt](const char* v) {
             // Only the one-character texts "0" and "1" pass, which is why looking at v[0]
             // afterwards is enough.
             if (std::string(v) != "0" && std::string(v) != "1")
                 refuseOption(std::string("Invalid mask outline switch for -b: ") + v + "; give 1 (draw) or 0.");
             opt.outline = v[0] == '1';
         },
         "", "1, drawn", "0 or 1"},
        {'C', false, false, "case number", [&opt, &caseGiven](const char* v) {
             opt.caseNumber = wholeOption(v, "a whole number from 1 to " + std::to_string(copdCases));
             // Set for whatever number was parsed; its range is judged after parsing.
             caseGiven = true;
         },
         "", "", "1 to 10; with -f"},
    };
    // Runs the callbacks, so opt and caseGiven are meaningful only after this call. The help text
    // reuses usage[2], so the command line must remain the third entry of usage.
    parseCommandLine(argc, argv, 6, usage, table, 3,
                     {"vorlithview", usage[2] + " [options]",
                      "./vorlithview -F fixed.nii.gz -M moving.nii.gz -W warped.nii.gz -m mask.nii.gz -P view.png"});
    // Skipped without -C, when caseNumber is still 0 and outside the range 1 to 10.
    if (caseGiven)
        requireCopdCase(opt.caseNumber);
    // True when exactly one of the two is present: with -f alone the sides are false and true, so
    // it is refused. Both or neither pass.
    if (opt.folder.empty() != !caseGiven)
        refuseOption("The landmark overlay needs both -f landmark_folder and -C casenum.");
    // A given case implies a folder here, thanks to the check above, so caseGiven stands for the
    // pair.
    if (!opt.correspondences.empty() && !caseGiven)
        refuseOption("-O draws the landmarks carried by the correspondences; give -f landmark_folder and -C casenum "
                     "too.");
    if (!opt.field.empty() && !caseGiven)
        refuseOption("-D draws the landmarks carried by the field; give -f landmark_folder and -C casenum too.");
    // predicted() is true for either source, so at most one may be set when the options are
    // returned.
    if (!opt.field.empty() && !opt.correspondences.empty())
        refuseOption("-O and -D both name the field that moves the landmarks; give one of them.");
    if (!opt.errors.empty() && !caseGiven)
        refuseOption("-E colours the case's landmarks by their error; give -f landmark_folder and -C casenum too.");
    return opt;
}
