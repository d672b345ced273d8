// The options of vorlith.
#pragma once
#include <string>

struct RegistrationParameters {
    std::string fixedPath;
    std::string maskPath;
    std::string movingPath;
    std::string outputPath;
    int nonMax[2] = {6, 3};        // cube length of the keypoints' non-maximum suppression, per level
    int patchRadius[2] = {3, 2};   // radius of the similarity patch
    int searchRadius[2] = {16, 8};  // search radius in quantisation steps; level 1 off when 0
    int quant[2] = {2, 1};         // quantisation of the search step, voxels
    int skip[2] = {2, 1};          // sampling step inside the patch
    float alpha = 1.0f;            // regularisation parameter, at least 0
    float sigma = 1.4f;            // sigma of the Foerstner operator
    bool accurate = false;         // --accurate: the refinement's prior field with its own signs, only
                                   // keypoints on structure whose forward and backward matches agree,
                                   // and accurateAlpha unless -a is given
    bool alphaGiven = false;       // -a was on the command line
};

// The accurate path's alpha: its keypoints are fewer and trusted more, so
// the similarity weighs less against the smoothness.
const float accurateAlpha = 0.3f;

namespace vorlith {
// Parses the command line; throws ProgramError (status -1) on usage, missing,
// malformed or out-of-range options.
RegistrationParameters parseArguments(int argc, char** argv);
}  // namespace vorlith
