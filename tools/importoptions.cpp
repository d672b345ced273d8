// Option table of vorlithimport.
#include "importoptions.h"

#include <string>
#include <vector>

#include "cli/cli.h"

// Turns the command line into import settings: the three paths are stored as given, while -r and
// -A are converted and range-checked in handlers of their own. The handlers write straight into
// opt, so an option left out keeps its default from ImportOptions.
ImportOptions vorlithimport::parseArguments(int argc, char** argv)
{
    ImportOptions opt;
    const std::string rule(77, '=');
    const std::vector<std::string> usage = {
        rule,
        "Usage (required input arguments):",
        "./vorlithimport -F fixed_scan.nii.gz -M moving_scan.nii.gz -O folder",
        "optional parameters:",
        " -r <voxel size of the imported volumes in mm, default 1>",
        " -A <1: stretch the moving lung box onto the fixed grid (default), 0: keep the scans' world>",
        "  writes folder/fixed.nii.gz, folder/moving.nii.gz and folder/mask.nii.gz",
        rule,
    };
    // Each setter holds a reference to a field of opt, so opt has to outlive the table.
    auto name = [](std::string& target) { return [&target](const char* v) { target = v; }; };
    const std::vector<CliOption> table = {
        {'F', true, true, "fixed (inhale) scan", name(opt.fixedPath), "NIfTI-1", "", ""},
        {'M', true, true, "moving (exhale) scan", name(opt.movingPath), "NIfTI-1", "", ""},
        {'O', true, true, "output folder", name(opt.folder), "folder", "", ""},
        {'r', false, false, "voxel size of the imported volumes",
         [&](const char* v) {
             opt.voxelMm = decimalOption(v);
             // The negated range test also catches NaN, for which both comparisons are false.
             if (!(opt.voxelMm >= 0.1 && opt.voxelMm <= 10.0))
                 refuseOption("Invalid value " + std::string(v) + " for -r (voxel size): give a size from 0.1 to 10 mm.");
         },
         "mm", "1", "0.1 to 10"},
        {'A', false, false, "pre-alignment of the lung boxes",
         [&](const char* v) {
             const int a = wholeOption(v, "0 or 1");
             // A whole number such as 2 is refused instead of being read as true.
             if (a != 0 && a != 1)
                 refuseOption("Invalid value " + std::string(v) + " for -A (pre-alignment): give 0 or 1.");
             opt.prealign = a == 1;
         },
         "", "1", "0 or 1"},
    };
    // usage[2] is the short call line, so reordering usage changes this text too.
    parseCommandLine(argc, argv, 6, usage, table, 3,
                     {"vorlithimport", usage[2] + " [-r mm] [-A 0|1]",
                      "./vorlithimport -F inhale.nii.gz -M exhale.nii.gz -O imported -r 1"});
    return opt;
}
