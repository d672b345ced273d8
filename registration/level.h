// The run's shared record and the body of one registration level: keypoints,
// descriptors, forward matching, backward matching and the level's results.
#pragma once
#include <vector>

#include "descriptors/descriptor.h"
#include "options.h"
#include "volume/volume.h"

// The run's volumes and buffers, all on the fixed volume's grid; what one
// level leaves here the next one starts from.
struct RegistrationRun {
    Image fixed;
    Image mask;
    Image moving;
    Image warped;              // the moving volume warped by field; empty while a level has no use for it
    Image response;            // Foerstner response of the fixed volume, made once for both levels
    std::vector<float> field;  // fieldPlaneCount planes of the grid's voxels (u along j, v along i, w along k)
    Descriptor fixedDescriptor;  // made by the first level that needs it, kept for the next
    bool regions = false;        // accurate path: the mask holds several labels (lobes), each a region
};

// The Foerstner response of run.fixed into run.response.
void runPreparation(RegistrationRun& run, float sigma);

// Runs level (0 or 1) of the run. field and warped carry over to the next
// level (warped is released once its descriptor is made and remade from the
// field at the level's end); the last level writes the correspondence file. Returns false when an
// output could not be written.
bool registerLevel(const RegistrationParameters& p, int level, bool lastLevel, RegistrationRun& run);
