// The options of vorlithview.
#pragma once
#include <string>

struct ViewOptions {
    std::string fixed, moving, warped, mask, output;
    float low = -1000.0f, high = 200.0f;
    bool pointGiven = false;
    int point[3] = {0, 0, 0};
    int checker = 0;
    // Landmark overlay: both folder and case, correspondences optional.
    std::string folder, correspondences;
    // Overlays: Jacobian row, per-landmark errors, the mask outline.
    std::string jacobian, errors;
    bool outline = true;
    int caseNumber = 0;
    bool landmarks() const { return !folder.empty(); }
};

namespace vorlithview {
// Parses the command line; throws ProgramError (status -1) on usage, missing
// options, a value that does not parse or landmark options that do not go
// together (-f with -C, -O and -E only with both).
ViewOptions parseArguments(int argc, char** argv);
}  // namespace vorlithview
