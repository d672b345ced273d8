// Option table of vorlithprep.
#include "prepoptions.h"

#include <string>
#include <vector>

#include "cli/cli.h"
#include "geometry.h"

namespace {
// Turns the command line into a PrepOptions: a table of four options, each with a setter that
// writes into the result, is handed to parseCommandLine, and the case number is checked against
// the dataset afterwards.
const std::string rule(77, '=');
const std::string caseExpected = "a whole number from 1 to " + std::to_string(copdCases);
}  // namespace

PrepOptions vorlithprep::parseArguments(int argc, char** argv)
{
    PrepOptions p;
    const std::vector<std::string> usage = {
        rule,
        "Usage (required input arguments):",
        "./vorlithprep -f copd_img_folder -C casenum -F fixed.nii.gz -M moving.nii.gz",
        rule,
    };
    // The setter holds a reference to the target string, so p must outlive the option table.
    auto name = [](std::string& target) { return [&target](const char* v) { target = v; }; };
    std::vector<CliOption> options = {
        {'F', true, true, "fixed volume to write", name(p.fixedPath), "NIfTI", "", ""},
        {'M', true, true, "moving volume to write", name(p.movingPath), "NIfTI", "", ""},
        {'f', true, true, "folder of the raw scans", name(p.folder), "folder", "", ""},
        {'C', true, false, "case number", [&p](const char* v) { p.caseNumber = wholeOption(v, caseExpected); },
         "", "", "1 to 10"},
    };
    parseCommandLine(argc, argv, 4, usage, options, 4, {"vorlithprep", usage[2], "./vorlithprep -f copd1 -C 1 -F fixed.nii.gz -M moving.nii.gz"});
    // Must follow parsing, as caseNumber holds its default of 1 until the -C setter runs.
    requireCopdCase(p.caseNumber);
    return p;
}
