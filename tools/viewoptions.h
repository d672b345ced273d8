// The options of vorlithview.
#pragma once
#include <string>

struct ViewOptions {
    std::string fixed, moving, warped, mask, output;
    float low = -1000.0f, high = 200.0f;
    bool pointGiven = false;
    int point[3] = {0, 0, 0};
    int checker = 0;
    // Landmark overlay: both folder and case; the field that moves the inhale
    // landmarks optional, from correspondences or a field file (-D).
    std::string folder, correspondences, field;
    // Overlays: Jacobian row, per-landmark errors, the mask outline.
    std::string jacobian, errors;
    bool outline = true;
    int caseNumber = 0;
    bool landmarks() const { return !folder.empty(); }
    // The moving panels show the inhale landmarks moved by a field (-O or -D).
    bool predicted() const { return !correspondences.empty() || !field.empty(); }
};

namespace vorlithview {
// Parses the command line; throws ProgramError (status -1) on usage, missing
// options, a value that does not parse or landmark options that do not go
// together (-f with -C, -O, -D and -E only with both, one of -O and -D).
ViewOptions parseArguments(int argc, char** argv);
}  // namespace vorlithview
