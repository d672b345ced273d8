// The options of vorlithview.
#pragma once
#include <string>

struct ViewOptions {
    std::string fixed, moving, warped, mask, output;
    float low = -1000.0f, high = 200.0f;
    bool pointGiven = false;
    int point[3] = {0, 0, 0};
    int checker = 0;
};

// Parses the command line; ends the program with status 255 on usage, missing
// options or a value that does not parse.
namespace vorlithview {
ViewOptions parseArguments(int argc, char** argv);
}  // namespace vorlithview
