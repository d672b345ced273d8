// The options of vorlithwarp.
#pragma once

struct WarpFiles {
    char movingPath[200];
    char correspondencePath[200];
    char warpedPath[200];
};

// Parses the command line; ends the program with status 255 on usage or
// missing options.
namespace vorlithwarp {
WarpFiles parseArguments(int argc, char** argv);
}  // namespace vorlithwarp
