// Option table of vorlithmask.
#include "maskoptions.h"

#include <string>
#include <vector>

#include "cli/cli.h"

// The table's callbacks hold a reference to the local options and store the values while
// parseCommandLine runs, so options may be read only after that call, and the table must not
// outlive this function.
MaskOptions vorlithmask::parseArguments(int argc, char** argv)
{
    MaskOptions options;
    const std::string rule(77, '=');
    const std::vector<std::string> usage = {rule, "Usage (required input arguments):",
                                            "./vorlithmask -F fixed.nii.gz -O mask.nii.gz", rule};
    const std::vector<CliOption> table = {
        {'F', true, true, "fixed volume in HU", [&](const char* v) { options.input = v; }, "NIfTI", "", ""},
        {'O', true, true, "lung mask to write", [&](const char* v) { options.output = v; }, "NIfTI", "", ""},
    };
    parseCommandLine(argc, argv, 4, usage, table, 2,
                     {"vorlithmask", usage[2], "./vorlithmask -F fixed.nii.gz -O mask.nii.gz"});
    return options;
}
