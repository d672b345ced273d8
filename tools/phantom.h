// A synthetic chest CT phantom: body, ribs, spine, two lungs with branching
// vessel and airway trees, a known breathing motion and landmarks at vessel
// branch points. Everything is in millimetres of the inhale scan's frame:
// x lateral (first voxel axis), y antero-posterior (small y anterior), z
// cranio-caudal (small z towards the lung apex).
#pragma once
#include <cstdint>
#include <vector>

// Deterministic 64-bit generator (splitmix64); the phantom never uses any
// other source of randomness.
struct PhantomRandom {
    uint64_t state;
    explicit PhantomRandom(uint64_t seed) : state(seed) {}
    uint64_t next();
    double uniform();                   // [0, 1)
    double range(double lo, double hi);  // [lo, hi)
};

// An axis-aligned box in mm, both ends inclusive.
struct PhantomBox {
    double lo[3];
    double hi[3];
};

// Where the phantom must fit: the lungs lie inside the inhale box at inhale
// and inside the exhale box at exhale (after the motion), each with a margin.
struct PhantomLayout {
    PhantomBox inhaleBox;
    PhantomBox exhaleBox;
};

// A capsule with linearly varying radius, a piece of a vessel or an airway.
struct PhantomSegment {
    float a[3];
    float b[3];
    float ra;
    float rb;
    bool airway;
};

struct Phantom {
    uint64_t seed = 1;
    // Body: elliptic cylinder along z.
    double cx = 0, cy = 0, bodyX = 0, bodyY = 0;
    // Lungs: an elliptic region (centre cx, lungCy; semi-axes lungX, lungY)
    // from the apex down to the diaphragm dome, minus the mediastinum.
    double lungCy = 0, lungX = 0, lungY = 0, apexZ = 0, bottomZ = 0;
    // Motion: the map from exhale to inhale position is p + d(p).
    double motionTop = 0, motionBottom = 0, motionFront = 0, motionBack = 0;
    double ampZ = 0, ampY = 0, ampX = 0;
    double wave[3][4] = {};  // small smooth perturbation: amplitude, three phases
    // Hard mode: sliding of the lungs along the chest wall (the inside of the
    // lung ellipse moves along z against the outside) and of the lobes along
    // one oblique fissure plane per lung, emphysema blobs of low density and
    // little motion, patchy ventilation and low-dose exhale noise.
    bool hard = false;
    double wallSlide = 0;        // mm along z at the lung bases, inside minus outside
    double fissureSlide = 0;     // mm along the fissure, one lobe against the other
    double fissureLevel[2] = {0.5, 0.5};  // where each fissure meets the lung's middle, apex 0 to base 1
    double fissureNormal[3] = {0, 0, 1};
    double fissureTangent[3] = {0, 1, 0};
    std::vector<double> emphysema;  // four values per blob: centre in lung units (x, y, z), radius mm
    double ventilation = 0;         // mm amplitude of the patchy displacement
    std::vector<PhantomSegment> segments;
    // Coarse spatial grid over the segments: cell c lists segment indices
    // cellStart[c] to cellStart[c+1]-1 of cellItems.
    double gridOrigin[3] = {0, 0, 0};
    double gridCell = 4.0;
    int gridSize[3] = {0, 0, 0};
    std::vector<int> cellStart;
    std::vector<int> cellItems;
    // Vessel branch points, candidates for landmarks (inhale mm).
    std::vector<double> branchPoints;  // three values per point
};

// Builds the phantom for a layout; identical for identical seeds. hard adds
// the sliding, emphysema, ventilation and noise of real low-dose scans.
Phantom makePhantom(const PhantomLayout& layout, uint64_t seed, bool hard = false);

// The breathing motion: exhale position -> inhale position (mm).
void phantomToInhale(const Phantom& phantom, const double* exhale, double* inhale);

// Its inverse by fixed-point iteration (the displacement is a contraction).
void phantomToExhale(const Phantom& phantom, const double* inhale, double* exhale);

// Jacobian determinant of phantomToInhale at an exhale position (central
// differences, 0.5 mm).
double phantomJacobian(const Phantom& phantom, const double* exhale);

// Hard mode: distance (mm) of an inhale position to the nearest sliding
// surface (the chest wall or a fissure); which is 'w' or 'f'. A large value
// in the default mode, which has none.
double phantomSlidingDistance(const Phantom& phantom, const double* inhale, char* which);

// The lobe of an inhale position by its lung's fissure plane: 1 above and 2
// below the fissure of the lung at x below the centre, 3 and 4 of the other
// (in the default mode too, whose lobes do not slide).
int phantomLobe(const Phantom& phantom, const double* inhale);

// True when an inhale position lies in a lung at least margin mm from its
// boundary (tested along the six axis directions).
bool phantomInLung(const Phantom& phantom, const double* p, double margin);

// Noise-free HU of the anatomy at an inhale position; compression (inhale
// volume per exhale volume, 1 at inhale) makes the parenchyma denser.
float phantomHU(const Phantom& phantom, const double* p, double compression);

// A grid to render: voxel (i, j, k) sits at origin + (i, j, k) * spacing mm
// of the scan's own frame; scale shrinks the phantom (a position p of the
// grid shows the phantom at p / scale).
struct PhantomGrid {
    int m = 0, n = 0, o = 0;
    double origin[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    double scale = 1.0;
};

// The phantom position (inhale mm) that voxel (i, j, k) of grid shows, into p.
void phantomGridPosition(const PhantomGrid& grid, double i, double j, double k, double* p);

// Renders slices k0 .. k0+count-1 of grid as HU with Gaussian noise of about
// 20 HU (hard mode, exhale: about 80 HU, spatially correlated) into out (m*n*count floats). exhale selects the exhale scan. The
// result does not depend on threads (each voxel is a function of its
// position, the seed and the scan).
void renderPhantom(const Phantom& phantom, const PhantomGrid& grid, bool exhale, int k0, int count, float* out,
                   int threads);

// Vessel branch points at least margin mm inside a lung, in an order fixed by
// the seed, each at least spacing mm from every point before it. Three
// inhale mm values per point.
std::vector<double> phantomLandmarkCandidates(const Phantom& phantom, double margin, double spacing);
