// The options of vorlith.
#pragma once

struct RegistrationParameters {
    char fixedPath[200];
    char maskPath[200];
    char movingPath[200];
    char outputPath[200];
    int nonMax[2];        // cube length of the keypoints' non-maximum suppression, per level
    int patchRadius[2];   // radius of the similarity patch
    int searchRadius[2];  // search radius in quantisation steps; level 1 off when 0
    int quant[2];         // quantisation of the search step, voxels
    int skip[2];          // sampling step inside the patch
    float alpha;          // regularisation parameter
    float sigma;          // sigma of the Foerstner operator
};

// Parses the command line; ends the program with status 255 on usage, missing
// or out-of-range options.
RegistrationParameters parseArguments(int argc, char** argv);
