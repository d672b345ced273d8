// The run preparation and the body of one registration level: keypoints,
// forward matching, backward matching and the level's results.
#pragma once
#include <vector>

#include "io/image.h"
#include "options.h"

// Foerstner response of the fixed volume, made once for both levels.
Image runPreparation(Image fixed, float sigma);

// Runs level (0 or 1). fixedDescriptor is the fixed volume's packed
// descriptor, computed by the first level that needs it and kept for the next
// (the caller frees its mind words). field (3 planes of N: u along j, v along i, w along k)
// and warped carry over to the next level; the last level writes the
// correspondence file. Returns false when an output could not be written.
bool registerLevel(const RegistrationParameters& p, int level, bool lastLevel, Image fixed, Image mask, Image moving,
                   Image warped, Image response, float* field, Image& fixedDescriptor);
