// Option table of vorlitherrors.
#include "errorsoptions.h"

#include <string>
#include <vector>

#include "cli/cli.h"

// Binds -E, -P and -B to the string fields of opt through a table of setters that is handed to
// parseCommandLine. Only -B is optional, and before stays empty without it.
ErrorsOptions vorlitherrors::parseArguments(int argc, char** argv)
{
    ErrorsOptions opt;
    const std::vector<std::string> usage = {
        "=============================================================================",
        "Usage (required input arguments):",
        "./vorlitherrors -E tre.csv -P errors.png",
        "optional parameters:",
        " -B <before.csv> (errors before registration, e.g. of zero-displacement correspondences)",
        "=============================================================================",
    };
    // The inner lambda refers to the field itself, not to the parameter of name, so the setter
    // stays valid after name returns, for as long as opt lives.
    auto name = [](std::string& target) { return [&target](const char* v) { target = v; }; };
    const std::vector<CliOption> table = {
        {'E', true, true, "landmark error file", name(opt.after), "CSV from vorlithscore -o", "", ""},
        {'P', true, true, "PNG to write", name(opt.output), "PNG", "", ""},
        {'B', false, true, "landmark error file before registration", name(opt.before), "CSV", "", ""},
    };
    parseCommandLine(argc, argv, 4, usage, table, 2,
                     {"vorlitherrors", usage[2], "./vorlitherrors -E tre.csv -B tre_before.csv -P errors.png"});
    return opt;
}
