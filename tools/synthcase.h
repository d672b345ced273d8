// Synthetic lung CT cases in the dataset's layout: the phantom fitted to a
// case's crop boxes, its landmarks in raw voxels, and the files.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "phantom.h"

// The raw scans' frame of a case: voxel (i, j, k) from 0 sits at
// (i a, j a, 2.5 k) mm; the crop boxes in the same mm.
PhantomLayout copdSynthLayout(int caseNumber);

// The phantom of a case for a seed; hard selects the hard mode.
Phantom copdSynthPhantom(int caseNumber, uint64_t seed, bool hard = false);

// Raw slices written per scan: enough to cover both crop boxes.
int copdSynthSlices(int caseNumber);

// Landmarks in whole raw voxels counted from 1, three per landmark: inhale
// branch points inside the inhale box (in hard mode moved off the branch
// point by up to 1 mm per axis) and their exact exhale images rounded,
// inside the exhale box. Fewer than count only when the phantom has too few
// branch points.
void copdSynthLandmarks(const Phantom& phantom, int caseNumber, int count, std::vector<int>& inhale,
                        std::vector<int>& exhale);

// Writes the case's two raw scans and two landmark files into folder; hard
// mode also writes copdN_300_sliding.csv, each landmark's distance to the
// nearest sliding surface. Returns false (after reporting the file) on
// failure.
bool writeSynthCase(const std::string& folder, int caseNumber, uint64_t seed, int threads, bool hard = false);

// Writes a small prepared pair on one grid over the inhale box, voxel size
// mm after shrinking the phantom by scale: prefix_fixed.nii.gz (inhale),
// prefix_moving.nii.gz (exhale), prefix_truth.dat (a correspondence file of
// the landmarks: fixed voxel, then its exact moving position, in voxels) and
// prefix_truth.txt (the same as text); hard mode also writes
// prefix_sliding.csv and prefix_lobes.nii.gz (the lobe of each lung voxel,
// 1 to 4, 0 outside the lungs). Returns false on failure.
bool writeSynthPair(const std::string& prefix, int caseNumber, uint64_t seed, double voxelSize, double scale,
                    int threads, bool hard = false);

// The sliding-distance table of hard mode: a header line, then per landmark
// "number,distance_mm,surface" (surface w for the chest wall, f for a
// fissure); inhale holds phantom mm, three per landmark.
std::string slidingTable(const Phantom& phantom, const std::vector<double>& inhale);

// The grid of the prepared pair.
PhantomGrid copdSynthPairGrid(int caseNumber, double voxelSize, double scale);

// The world of the user scans (NIfTI RAS, mm): a position g of the phantom's
// grid frame (after scaling) lies at (g0 - 160, 120 - g1, 60 - g2), so the
// phantom's x runs right, its y posterior and its z inferior, as on the
// prepared volumes.
void synthUserWorld(const double* g, double* world);
void synthUserGridPosition(const double* world, double* g);

// Writes the phantom as a user's own two scans, stored as other systems store
// them, on different grids: prefix_inhale.nii.gz in LPS order with the slices
// reversed (voxels inPlane x inPlane x 15/7 inPlane mm, sform only) and
// prefix_exhale.nii.gz with its first two axes swapped (8/7 inPlane x 8/7
// inPlane x 12.5/7 inPlane mm, qform only), both int16 with scl_inter -1024;
// and the truth as rows x,y,z of world mm: prefix_inhale_points.csv (vessel
// branch points) and prefix_exhale_points.csv (their exact exhale positions).
// Returns false (after reporting the file) on failure.
bool writeSynthUserScans(const std::string& prefix, int caseNumber, uint64_t seed, double inPlane, double scale,
                         int threads);
