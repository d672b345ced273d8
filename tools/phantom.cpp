// The synthetic chest CT phantom: construction, motion, anatomy and rendering.
#include "phantom.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "runtime/parallel.h"

// One step of the SplitMix64 generator: the state advances by an odd constant and a mixed copy is
// returned. Every draw shifts all later ones, so adding, removing or reordering calls on a shared
// generator changes the whole phantom for a given seed.
uint64_t PhantomRandom::next()
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the upper 53 bits, as many as a double holds exactly, and divides by 2^53, so 0 can occur
// but 1 cannot.
double PhantomRandom::uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }

double PhantomRandom::range(double lo, double hi) { return lo + (hi - lo) * uniform(); }

namespace {

const double pi = 3.14159265358979323846;

// The generator's output mixing without its state, used as a hash: equal inputs give equal outputs
// whatever the thread or order of calls. Zero maps to zero.
uint64_t mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// 0 below 0, 1 above 1, a half cosine in between (smooth at both ends).
double smooth01(double t)
{
    if (t <= 0)
        return 0;
    if (t >= 1)
        return 1;
    return 0.5 * (1.0 - std::cos(pi * t));
}

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Normalised radius of the body ellipse.
double bodyRadius(const Phantom& ph, double x, double y)
{
    double ex = (x - ph.cx) / ph.bodyX, ey = (y - ph.cy) / ph.bodyY;
    return std::sqrt(ex * ex + ey * ey);
}

// 0 outside the lungs, 1 for the lung at small x, 2 for the other.
int lungSide(const Phantom& ph, double x, double y, double z)
{
    if (z < ph.apexZ || z > ph.bottomZ)
        return 0;
    double ex = (x - ph.cx) / ph.lungX, ey = (y - ph.lungCy) / ph.lungY;
    if (ex * ex + ey * ey >= 1)
        return 0;
    double height = ph.bottomZ - ph.apexZ;
    double hy = (y - (ph.lungCy - 0.3 * ph.lungY)) / (0.5 * ph.lungY);
    double hz = (z - (ph.apexZ + 0.72 * height)) / (0.28 * height);
    // The weight is 1 at the heart's centre and fades with height and depth. The band taken from
    // the lungs is 18 mm to either side far from the heart; at its centre it runs from 46 mm on
    // the low x side to 66 mm on the other.
    double heart = std::exp(-(hy * hy + hz * hz));
    // The mediastinum widens around the heart, which leans towards +x.
    if (std::fabs(x - ph.cx - 10.0 * heart) < 18.0 + 38.0 * heart)
        return 0;
    double ax = std::fabs(x - ph.cx);
    double px = (ax - 0.5 * ph.lungX) / (0.5 * ph.lungX);
    // Over the first 60 mm below the apex the cross-section grows as the square root of depth: at
    // 15 mm t is 0.25 and the section has half its full radius, which rounds the top of each lung.
    double t = (z - ph.apexZ) / 60.0;
    if (t < 1 && px * px + ey * ey >= t)
        return 0;
    double qx = (ax - 0.55 * ph.lungX) / (0.5 * ph.lungX);
    double q2 = std::min(1.0, qx * qx + ey * ey);
    // The base is a dome: at the centre of each lung it lies 30 mm above bottomZ, and it comes
    // down to bottomZ where q2 reaches 1.
    if (z > ph.bottomZ - 30.0 * (1.0 - q2))
        return 0;
    // A point with x equal to cx does not get this far, since the mediastinum band covers the
    // midline at every height.
    return x < ph.cx ? 1 : 2;
}

// Smooth value noise in [-1, 1] on a lattice of cell mm.
double valueNoise(uint64_t seed, double x, double y, double z, double cell)
{
    double fx = x / cell, fy = y / cell, fz = z / cell;
    // Rounding down rather than towards zero keeps the fractions in [0, 1) for negative positions
    // too: -0.5 cells gives lattice index -1 and fraction 0.5.
    double gx = std::floor(fx), gy = std::floor(fy), gz = std::floor(fz);
    double tx = fx - gx, ty = fy - gy, tz = fz - gz;
    int64_t ix = int64_t(gx), iy = int64_t(gy), iz = int64_t(gz);
    double sum = 0;
    for (int c = 0; c < 8; c++) {
        int dx = c & 1, dy = (c >> 1) & 1, dz = c >> 2;
        // A corner's value depends on the seed and its lattice indices alone, so neighbouring
        // cells agree on shared corners and the noise is continuous. The nested mixing keeps
        // swapped indices from giving the same value.
        uint64_t h = mix(seed ^ mix(uint64_t(ix + dx) * 0x9E3779B1ull ^ mix(uint64_t(iy + dy) * 0x85EBCA77ull ^
                                                                            uint64_t(iz + dz) * 0xC2B2AE3Dull)));
        double v = double(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        sum += v * (dx ? tx : 1 - tx) * (dy ? ty : 1 - ty) * (dz ? tz : 1 - tz);
    }
    return sum;
}

struct Vec {
    double x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
// The vector must not be zero, or the division yields non-finite components.
Vec normalised(Vec a) { return a * (1.0 / std::sqrt(dot(a, a))); }

// The address of x is read as an array of three, so Vec must keep x, y and z as consecutive
// doubles in this order.
bool inLung(const Phantom& ph, Vec p, double margin) { return phantomInLung(ph, &p.x, margin); }

// A unit vector at angle from d, around a random axis.
Vec turn(Vec d, double angle, PhantomRandom& rng)
{
    // The helper must not be parallel to d, or the cross product vanishes. When |d.x| is 0.8 or
    // more, a unit d has |d.y| of at most 0.6, so the y axis is far enough away.
    Vec helper = std::fabs(d.x) < 0.8 ? Vec{1, 0, 0} : Vec{0, 1, 0};
    Vec u = normalised(cross(d, helper));
    // With d of unit length, u and w are perpendicular unit vectors across it, so every phi gives
    // a unit direction at right angles to d.
    Vec w = cross(d, u);
    double phi = rng.range(0, 2 * pi);
    Vec axis = u * std::cos(phi) + w * std::sin(phi);
    return normalised(d * std::cos(angle) + axis * std::sin(angle));
}

void addSegment(Phantom& ph, Vec a, Vec b, double ra, double rb, bool airway)
{
    PhantomSegment s;
    s.a[0] = float(a.x), s.a[1] = float(a.y), s.a[2] = float(a.z);
    s.b[0] = float(b.x), s.b[1] = float(b.y), s.b[2] = float(b.z);
    s.ra = float(ra), s.rb = float(rb), s.airway = airway;
    ph.segments.push_back(s);
}

// Wall thickness in mm, 1.3 for a radius of 5. Tree growth, the padding of the segment grid and
// the rendering all call this, so that clearance, cell lists and drawn walls agree.
double airwayWall(double r) { return 0.4 + 0.18 * r; }

// Grows a random branching tree of capsules from p along dir, staying inside
// the lungs; vessel branch points are kept for landmarks.
void growTree(Phantom& ph, PhantomRandom& rng, Vec p, Vec dir, double r, int depth, bool airway, double minRadius)
{
    if (r < minRadius || depth > 16)
        return;
    // Trunks run long so the trees reach the lung bases and apices.
    double length = std::max(2.5, r * rng.range(4.5, 7.5)) * (r > 2.5 ? 1.5 : 1.0);
    double outer = airway ? r + airwayWall(r) : r;
    Vec d{0, 0, 0}, q{0, 0, 0};
    bool found = false;
    // Blocked branches look around in a widening cone, then shorten.
    for (int attempt = 0; attempt < 24 && !found; attempt++) {
        // The cone opens from 0.2 rad at the first attempt to 1.81 rad at the last. Failed
        // attempts consume draws too, so a change to the lung shape alters every branch grown
        // afterwards.
        d = turn(dir, rng.range(0, 0.2 + 0.07 * attempt), rng);
        q = p + d * length;
        // The halfway point is not tested for a trunk, whose start may still lie in the
        // mediastinum; the far end must be inside the lung in any case.
        found = inLung(ph, q, outer + 1.0) && (depth == 0 || inLung(ph, p + d * (0.5 * length), outer + 0.5));
        if (attempt % 4 == 3)
            length = std::max(2.0, 0.85 * length);
    }
    if (!found)
        return;
    addSegment(ph, p, q, r, 0.94 * r, airway);
    // Stored as flat x, y, z triples, which phantomLandmarkCandidates relies on. Airways and
    // vessels thinner than 0.9 mm in radius give no points.
    if (!airway && r >= 0.9) {
        ph.branchPoints.push_back(q.x);
        ph.branchPoints.push_back(q.y);
        ph.branchPoints.push_back(q.z);
    }
    // Murray's law: the children's cubed radii add up to the parent's.
    double r1 = r * rng.range(0.72, 0.88);
    // For r = 4 and r1 = 3.2 the rest is 64 - 32.77 = 31.23, whose cube root is about 3.15; the
    // random factor then leaves 2.83 to 3.15.
    double r2 = std::cbrt(r * r * r - r1 * r1 * r1) * rng.range(0.9, 1.0);
    // The first child, usually the thicker one, bends less than the second, so main branches keep
    // their course while side branches turn off.
    Vec d1 = turn(d, rng.range(0.2, 0.45), rng);
    Vec d2 = turn(d, rng.range(0.5, 0.95), rng);
    // The first child's whole subtree draws from the generator before the second child starts, so
    // the two calls cannot be swapped or run in parallel without changing the phantom.
    growTree(ph, rng, q, d1, r1, depth + 1, airway, minRadius);
    growTree(ph, rng, q, d2, r2, depth + 1, airway, minRadius);
}

void buildTrees(Phantom& ph, PhantomRandom& rng)
{
    double height = ph.bottomZ - ph.apexZ;
    double hilumZ = ph.apexZ + 0.42 * height;
    double hilumY = ph.lungCy - 0.05 * ph.lungY;
    Vec carina{ph.cx, ph.lungCy - 0.2 * ph.lungY, ph.apexZ + 0.3 * height};
    // The trachea and main bronchi are added directly, because growTree would reject them for
    // lying outside the lungs.
    addSegment(ph, Vec{ph.cx, carina.y - 5, ph.apexZ - 60}, carina, 8.0, 7.5, true);
    for (int side = 0; side < 2; side++) {
        // Side 0 lies at x below cx, the same side that lungSide reports as 1. Mirroring the x
        // component lets both lungs share one table of directions.
        double lateral = side == 0 ? -1 : 1;
        Vec hilum{ph.cx + lateral * 40.0, hilumY, hilumZ};
        Vec bronchus{ph.cx + lateral * 34.0, carina.y + 4, carina.z + 18};
        addSegment(ph, carina, bronchus, 5.5, 5.0, true);
        const Vec airwayDirs[3] = {{0.4, 0.1, -1}, {1, 0.1, 0.1}, {0.5, 0.3, 1}};
        for (const Vec& a : airwayDirs) {
            Vec dir = normalised(Vec{lateral * a.x, a.y, a.z});
            growTree(ph, rng, bronchus, dir, rng.range(3.2, 4.0), 0, true, 1.2);
        }
        const Vec vesselDirs[8] = {{0.3, 0, -1},  {1, -0.2, -0.5}, {0.8, -0.6, 0.2}, {0.7, 0.7, 0.3},
                                   {0.5, 0.1, 1}, {0.3, 0.6, 0.9}, {0.4, -0.4, 1},  {0.2, 0.2, 1}};
        for (const Vec& v : vesselDirs) {
            // The braces fix the order of the three draws from left to right; as arguments of an
            // ordinary function call their order would be up to the compiler.
            Vec dir = normalised(Vec{lateral * v.x + rng.range(-0.1, 0.1), v.y + rng.range(-0.1, 0.1),
                                     v.z + rng.range(-0.1, 0.1)});
            growTree(ph, rng, hilum, dir, rng.range(3.5, 5.5), 0, false, 0.55);
        }
    }
}

// The coarse grid of cells listing every segment whose padded box meets them.
void buildSegmentGrid(Phantom& ph)
{
    double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
    // The padding must cover everything a segment can paint: its larger radius, an airway's wall
    // and the 0.35 mm by which the soft edge in phantomHU reaches past the surface. With less,
    // vessels would be cut off at cell faces.
    auto pad = [](const PhantomSegment& s) {
        double r = std::max(s.ra, s.rb);
        return (s.airway ? r + airwayWall(r) : r) + 1.0;
    };
    for (const PhantomSegment& s : ph.segments)
        for (int c = 0; c < 3; c++) {
            lo[c] = std::min(lo[c], std::min<double>(s.a[c], s.b[c]) - pad(s));
            hi[c] = std::max(hi[c], std::max<double>(s.a[c], s.b[c]) + pad(s));
        }
    for (int c = 0; c < 3; c++) {
        ph.gridOrigin[c] = lo[c];
        ph.gridSize[c] = std::max(1, int(std::ceil((hi[c] - lo[c]) / ph.gridCell)));
    }
    int64_t cells = int64_t(ph.gridSize[0]) * ph.gridSize[1] * ph.gridSize[2];
    std::vector<int> counts(size_t(cells) + 1, 0);
    // Counting and filling go through the same visit, so both passes see the same cells for a
    // segment and no cell receives more items than were counted for it.
    auto visit = [&](const PhantomSegment& s, auto&& action) {
        int c0[3], c1[3];
        for (int c = 0; c < 3; c++) {
            double a = std::min<double>(s.a[c], s.b[c]) - pad(s), b = std::max<double>(s.a[c], s.b[c]) + pad(s);
            c0[c] = std::max(0, int((a - ph.gridOrigin[c]) / ph.gridCell));
            // The upper clamp matters at the far face: where the boxes span exactly ten cells, the
            // end falls at index 10 while the last cell is 9.
            c1[c] = std::min(ph.gridSize[c] - 1, int((b - ph.gridOrigin[c]) / ph.gridCell));
        }
        for (int k = c0[2]; k <= c1[2]; k++)
            for (int j = c0[1]; j <= c1[1]; j++)
                for (int i = c0[0]; i <= c1[0]; i++)
                    action(i + int64_t(ph.gridSize[0]) * (j + int64_t(ph.gridSize[1]) * k));
    };
    for (const PhantomSegment& s : ph.segments)
        visit(s, [&](int64_t cell) { counts[size_t(cell)]++; });
    // Running sums turn counts into ranges: counts of 2, 0, 3 give starts 0, 2, 2, 5. Cell c owns
    // the items from cellStart[c] up to but not including cellStart[c + 1], and an empty cell has
    // equal ends.
    ph.cellStart.assign(size_t(cells) + 1, 0);
    for (int64_t c = 0; c < cells; c++)
        ph.cellStart[size_t(c + 1)] = ph.cellStart[size_t(c)] + counts[size_t(c)];
    ph.cellItems.assign(size_t(ph.cellStart[size_t(cells)]), 0);
    // The write positions are a copy, because cellStart itself must stay unchanged for the
    // lookups.
    std::vector<int> fill(ph.cellStart.begin(), ph.cellStart.end() - 1);
    for (size_t index = 0; index < ph.segments.size(); index++)
        visit(ph.segments[index], [&](int64_t cell) { ph.cellItems[size_t(fill[size_t(cell)]++)] = int(index); });
}

// Smooth value noise with smooth weights in [-1, 1]: no creases at cell faces.
double smoothNoise(uint64_t seed, double x, double y, double z, double cell)
{
    double f[3] = {x / cell, y / cell, z / cell}, g[3], t[3];
    for (int c = 0; c < 3; c++) {
        g[c] = std::floor(f[c]);
        t[c] = smooth01(f[c] - g[c]);
    }
    double sum = 0;
    for (int c = 0; c < 8; c++) {
        int dx = c & 1, dy = (c >> 1) & 1, dz = c >> 2;
        uint64_t h = mix(seed ^ mix(uint64_t(int64_t(g[0]) + dx) * 0x9E3779B1ull ^
                                    mix(uint64_t(int64_t(g[1]) + dy) * 0x85EBCA77ull ^
                                        uint64_t(int64_t(g[2]) + dz) * 0xC2B2AE3Dull)));
        double v = double(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
        sum += v * (dx ? t[0] : 1 - t[0]) * (dy ? t[1] : 1 - t[1]) * (dz ? t[2] : 1 - t[2]);
    }
    return sum;
}

// Normalised radius of the lung ellipse: the costal surface is at 1.
double lungRadius(const Phantom& ph, double x, double y)
{
    double ex = (x - ph.cx) / ph.lungX, ey = (y - ph.lungCy) / ph.lungY;
    return std::sqrt(ex * ex + ey * ey);
}

// Emphysema blob weight (0 outside, 1 at the centre) at a position.
double emphysemaWeight(const Phantom& ph, const double* p)
{
    double height = ph.bottomZ - ph.apexZ, weight = 0;
    // Each blob takes four numbers: its centre as fractions of the lung's half-widths and height,
    // then its radius in mm. Fractions let the blobs follow the lungs when fitLungs shrinks them.
    // Where blobs overlap the larger weight counts, so the result stays within 1.
    for (size_t b = 0; b + 3 < ph.emphysema.size(); b += 4) {
        const double* blob = &ph.emphysema[b];
        double c[3] = {ph.cx + blob[0] * ph.lungX, ph.lungCy + blob[1] * ph.lungY, ph.apexZ + blob[2] * height};
        double d = std::sqrt((p[0] - c[0]) * (p[0] - c[0]) + (p[1] - c[1]) * (p[1] - c[1]) +
                             (p[2] - c[2]) * (p[2] - c[2]));
        if (d < blob[3])
            weight = std::max(weight, 0.5 * (1.0 + std::cos(pi * d / blob[3])));
    }
    return weight;
}

// Patchy ventilation and emphysema's small motion, added to the smooth
// displacement d at exhale position e.
void hardSmoothMotion(const Phantom& ph, const double* e, double* d)
{
    // At a blob's centre 40% of the smooth motion is left, so a displacement of 20 mm becomes 8 mm
    // before the ventilation noise is added. Each axis has its own noise seed, which keeps the
    // three components independent.
    double keep = 1.0 - 0.6 * emphysemaWeight(ph, e);
    for (int c = 0; c < 3; c++)
        d[c] = d[c] * keep + ph.ventilation * smoothNoise(ph.seed * 31 + uint64_t(c) + 7, e[0], e[1], e[2], 35.0);
}

// The lungs slide along z against the chest wall: the inside of the lung
// ellipse moves by the slide, more at the bases, the outside does not.
double wallSlideAt(const Phantom& ph, double z)
{
    // The 20 mm offset gives the apex a small slide as well, and the full slide is reached 20 mm
    // above bottomZ.
    return ph.wallSlide * smooth01((z - ph.apexZ + 20.0) / (ph.bottomZ - ph.apexZ));
}

void wallSlideForward(const Phantom& ph, double* p)
{
    // Only z changes, so the test on x and y gives the same answer before and after the slide. The
    // inverse depends on that to know which points were moved.
    if (lungRadius(ph, p[0], p[1]) < 1.0)
        p[2] += wallSlideAt(ph, p[2]);
}

void wallSlideBackward(const Phantom& ph, double* p)
{
    if (lungRadius(ph, p[0], p[1]) >= 1.0)
        return;
    // z + slide(z) = target: the slide changes slowly along z, a contraction.
    double target = p[2], z = p[2];
    // With a slide of 13 mm and lungs 200 mm high the slide changes by at most about 0.1 mm per
    // mm, so each pass cuts the error at least ninefold or so and the loop ends long before its
    // limit.
    for (int iteration = 0; iteration < 200; iteration++) {
        double next = target - wallSlideAt(ph, z);
        bool done = std::fabs(next - z) < 1e-12;
        z = next;
        if (done)
            break;
    }
    p[2] = z;
}

// Signed distance to the fissure plane of the lung on p's side, and that
// lung's window across x (1 inside the lung, 0 at the mediastinum and wall).
double fissureDistance(const Phantom& ph, const double* p, double& window)
{
    int side = p[0] < ph.cx ? 0 : 1;
    double height = ph.bottomZ - ph.apexZ;
    // The plane passes through the middle of the lung's half-width at the height given by
    // fissureLevel. The normal has unit length, so the sum below is a distance in mm, positive
    // towards larger y and z.
    double point[3] = {ph.cx + (side ? 0.5 : -0.5) * ph.lungX, ph.lungCy, ph.apexZ + ph.fissureLevel[side] * height};
    double ax = std::fabs(p[0] - ph.cx);
    // Rises from 0 at 18 mm from the midline to 1 at 38 mm, and falls back to 0 over the last 20
    // mm before lungX.
    window = smooth01((ax - 18.0) / 20.0) * smooth01((ph.lungX - ax) / 20.0);
    double w = 0;
    for (int c = 0; c < 3; c++)
        w += (p[c] - point[c]) * ph.fissureNormal[c];
    return w;
}

// The lobes slide along the fissure, half the slide each way, tangent to the
// plane, fading towards the mediastinum and the costal surface.
double fissureSlideAt(const Phantom& ph, const double* p)
{
    double window = 0;
    double w = fissureDistance(ph, p, window);
    // Fades the slide out over the outer quarter of the lung's radius, so it is zero at and beyond
    // the costal surface.
    window *= smooth01((1.0 - lungRadius(ph, p[0], p[1])) / 0.25);
    return (w >= 0 ? 0.5 : -0.5) * ph.fissureSlide * window * std::exp(-std::fabs(w) / 40.0);
}

// direction 1 slides; -1 undoes it: the slide keeps x and the distance to
// the plane and changes slowly along the tangent, so a fixed-point iteration
// finds the position it came from.
void fissureSlide(const Phantom& ph, double* p, double direction)
{
    // The tangent has no x component and is perpendicular to the normal, so a moved point stays on
    // its side of the plane and keeps its distance from it.
    if (direction > 0) {
        double a = fissureSlideAt(ph, p);
        for (int c = 0; c < 3; c++)
            p[c] += a * ph.fissureTangent[c];
        return;
    }
    double target[3] = {p[0], p[1], p[2]};
    for (int iteration = 0; iteration < 200; iteration++) {
        double a = fissureSlideAt(ph, p), change = 0;
        for (int c = 0; c < 3; c++) {
            double next = target[c] - a * ph.fissureTangent[c];
            change = std::max(change, std::fabs(next - p[c]));
            p[c] = next;
        }
        if (change < 1e-12)
            break;
    }
}

// Draws the hard mode's parameters from their own generator, so the default
// phantom's draws stay as they are.
void drawHardMode(Phantom& ph, uint64_t seed)
{
    PhantomRandom rng(seed * 0x9FB21C651E98DF25ull + 0xA5A5A5ull);
    ph.hard = true;
    ph.wallSlide = rng.range(7.0, 13.0);
    ph.fissureSlide = rng.range(7.0, 13.0);
    ph.fissureLevel[0] = rng.range(0.4, 0.55);
    ph.fissureLevel[1] = rng.range(0.4, 0.55);
    // Oblique: high at the back, low at the front.
    double theta = rng.range(0.45, 0.75);
    // Normal and tangent are unit vectors at right angles, since sin * cos - cos * sin = 0. The
    // inverse of the fissure slide needs this, so both must come from the same theta.
    ph.fissureNormal[0] = 0, ph.fissureNormal[1] = std::sin(theta), ph.fissureNormal[2] = std::cos(theta);
    ph.fissureTangent[0] = 0, ph.fissureTangent[1] = std::cos(theta), ph.fissureTangent[2] = -std::sin(theta);
    ph.ventilation = rng.range(1.5, 2.5);
    // Gives 2, 3 or 4 blobs.
    int blobs = 2 + int(rng.next() % 3);
    for (int b = 0; b < blobs; b++) {
        double lateral = rng.uniform() < 0.5 ? -1 : 1;
        ph.emphysema.insert(ph.emphysema.end(), {lateral * rng.range(0.35, 0.7), rng.range(-0.5, 0.5),
                                                 rng.range(0.12, 0.45), rng.range(12.0, 22.0)});
    }
}

// Shrinks the lungs until they sit inside the inhale box and, moved to
// exhale, inside the exhale box, each with a margin.
void fitLungs(Phantom& ph, const PhantomLayout& layout)
{
    const double margin = 6.0, step = 5.0;
    // Each round measures the lungs' extent in both scans and moves just the sides that stick out;
    // it ends when nothing had to move, or after 60 rounds.
    for (int iteration = 0; iteration < 60; iteration++) {
        double lo[2][3], hi[2][3];
        for (int s = 0; s < 2; s++)
            for (int c = 0; c < 3; c++)
                lo[s][c] = 1e30, hi[s][c] = -1e30;
        for (double z = ph.apexZ; z <= ph.bottomZ + step; z += step)
            for (double y = ph.lungCy - ph.lungY; y <= ph.lungCy + ph.lungY + step; y += step)
                for (double x = ph.cx - ph.lungX; x <= ph.cx + ph.lungX + step; x += step) {
                    if (!lungSide(ph, x, y, z))
                        continue;
                    // Extents are set by the surface, so interior samples are skipped before
                    // phantomToExhale, whose iterative inverse is the costly part.
                    bool boundary = false;
                    for (int c = 0; c < 6 && !boundary; c++) {
                        double o[3] = {0, 0, 0};
                        o[c / 2] = c % 2 ? step : -step;
                        boundary = !lungSide(ph, x + o[0], y + o[1], z + o[2]);
                    }
                    if (!boundary)
                        continue;
                    double p[3] = {x, y, z}, e[3];
                    // In hard mode the motion itself depends on the lung shape being changed here,
                    // which is why the exhale extents are measured afresh in every round.
                    phantomToExhale(ph, p, e);
                    for (int c = 0; c < 3; c++) {
                        lo[0][c] = std::min(lo[0][c], p[c]), hi[0][c] = std::max(hi[0][c], p[c]);
                        lo[1][c] = std::min(lo[1][c], e[c]), hi[1][c] = std::max(hi[1][c], e[c]);
                    }
                }
        double over[3][2] = {{0, 0}, {0, 0}, {0, 0}};  // per axis: low side, high side
        const PhantomBox* boxes[2] = {&layout.inhaleBox, &layout.exhaleBox};
        for (int s = 0; s < 2; s++)
            for (int c = 0; c < 3; c++) {
                // Positive where the lungs reach into the margin: with a box starting at 0 and a
                // lowest sample at 4, the value is 0 + 6 - 4 = 2 mm.
                over[c][0] = std::max(over[c][0], boxes[s]->lo[c] + margin - lo[s][c]);
                over[c][1] = std::max(over[c][1], hi[s][c] - (boxes[s]->hi[c] - margin));
            }
        bool changed = false;
        // The lungs are symmetric about cx, so the worse of the two sides decides and both move in
        // together.
        double sx = std::max(over[0][0], over[0][1]);
        if (sx > 0)
            ph.lungX -= sx + 1.0, changed = true;
        // Moving the centre by half the amount and shrinking the half-width by the other half
        // shifts the offending wall by the full amount and leaves the opposite wall where it was.
        if (over[1][0] > 0)
            ph.lungCy += 0.5 * (over[1][0] + 1.0), ph.lungY -= 0.5 * (over[1][0] + 1.0), changed = true;
        if (over[1][1] > 0)
            ph.lungCy -= 0.5 * (over[1][1] + 1.0), ph.lungY -= 0.5 * (over[1][1] + 1.0), changed = true;
        if (over[2][0] > 0)
            ph.apexZ += over[2][0] + 1.0, changed = true;
        if (over[2][1] > 0)
            ph.bottomZ -= over[2][1] + 1.0, changed = true;
        if (!changed)
            return;
    }
}

// Runs body(index) for index 0 .. count-1 on up to threads workers of the team.
template <typename F>
void forEachRow(int count, int threads, F body)
{
    // Rows may run at the same time on different workers, so body must write to its own row alone
    // and must not depend on the order of rows.
    parallelFor(
        count,
        [&](int64_t begin, int64_t end) {
            for (int64_t index = begin; index < end; index++)
                body(int(index));
        },
        1, std::max(1, threads));
}

}  // namespace

// The order of steps matters. The hard mode's parameters and all motion parameters must be set
// before fitLungs, which moves points to exhale; the trees grow inside the fitted lungs, and the
// segment grid needs the finished trees.
Phantom makePhantom(const PhantomLayout& layout, uint64_t seed, bool hard)
{
    Phantom ph;
    ph.seed = seed;
    if (hard)
        drawHardMode(ph, seed);
    PhantomRandom rng(seed * 0x2545F4914F6CDD1Dull + 0x1234567ull);
    const PhantomBox& box = layout.inhaleBox;
    ph.cx = 0.5 * (box.lo[0] + box.hi[0]);
    ph.cy = 0.5 * (box.lo[1] + box.hi[1]);
    // The body reaches 10 mm beyond the box on either side in x and 4 mm in y. An inhale box 300
    // mm wide gives bodyX = 160 and, after the wall of 24, lungX = 136 before fitting.
    ph.bodyX = 0.5 * (box.hi[0] - box.lo[0]) + 10.0;
    ph.bodyY = 0.5 * (box.hi[1] - box.lo[1]) + 4.0;
    const double wall = 24.0;
    ph.lungX = ph.bodyX - wall;
    ph.lungY = ph.bodyY - wall;
    ph.lungCy = ph.cy;
    ph.apexZ = box.lo[2] + 6.0;
    ph.bottomZ = box.hi[2] - 6.0;
    // The limits of the motion come from the box, not from the lungs, so shrinking the lungs
    // leaves the smooth motion as it is.
    ph.motionTop = box.lo[2];
    ph.motionBottom = box.hi[2];
    ph.motionFront = box.lo[1];
    ph.motionBack = box.hi[1];
    ph.ampZ = rng.range(20.0, 27.0);
    ph.ampY = rng.range(6.0, 10.0);
    ph.ampX = rng.range(2.0, 4.0);
    // For each displacement component, entry 0 is the amplitude in mm of a slow wave and the other
    // three are its phases along x, y and z.
    for (int c = 0; c < 3; c++) {
        ph.wave[c][0] = rng.range(1.0, 2.5);
        for (int k = 1; k < 4; k++)
            ph.wave[c][k] = rng.range(0, 2 * pi);
    }
    fitLungs(ph, layout);
    buildTrees(ph, rng);
    buildSegmentGrid(ph);
    return ph;
}

namespace {

// The smooth part of the motion (all of it in the default mode).
void smoothToInhale(const Phantom& ph, const double* e, double* inhale)
{
    double x = e[0], y = e[1], z = e[2];
    // The apex moves a little, the diaphragm most.
    double gz = smooth01((z - ph.motionTop) / (1.5 * (ph.motionBottom - ph.motionTop)) + 1.0 / 3.0);
    // 1 at the front and 0 at the back, so the motion towards smaller y lifts the front of the
    // chest while the back stays nearly still.
    double gy = smooth01((ph.motionBack - y) / (ph.motionBack - ph.motionFront));
    double xn = clamp((x - ph.cx) / ph.bodyX, -1.0, 1.0);
    // Odd about the midline, so the two sides move apart by equal amounts and the midline gets no
    // sideways push from this term.
    double gx = std::sin(0.5 * pi * xn);
    // The body wall follows the lungs only in part.
    double w = 1.0 - 0.5 * smooth01((bodyRadius(ph, x, y) - 0.7) / 0.35);
    double d[3];
    d[0] = ph.ampX * gx * (0.4 + 0.6 * gz) * w;
    d[1] = -ph.ampY * gy * (0.5 + 0.5 * gz) * w;
    // gz is 0.25 at motionTop and 1 at motionBottom, so with ampZ = 24 the top moves 6 mm and the
    // bottom 24 mm. The factor w halves this well out in the body wall.
    d[2] = ph.ampZ * gz * w;
    for (int c = 0; c < 3; c++)
        d[c] += ph.wave[c][0] * std::sin(x / 70.0 + ph.wave[c][1]) * std::sin(y / 60.0 + ph.wave[c][2]) *
                std::sin(z / 80.0 + ph.wave[c][3]);
    if (ph.hard)
        hardSmoothMotion(ph, e, d);
    for (int c = 0; c < 3; c++)
        inhale[c] = e[c] + d[c];
}

// How far the smooth part moves p from target (largest axis), residual per axis.
double smoothResidual(const Phantom& ph, const double* p, const double* target, double* residual)
{
    double q[3], largest = 0;
    smoothToInhale(ph, p, q);
    for (int c = 0; c < 3; c++) {
        residual[c] = q[c] - target[c];
        largest = std::max(largest, std::fabs(residual[c]));
    }
    return largest;
}

// The Jacobian of map (3 coordinates to 3) at p by central differences of
// half-width h: J[row][column].
template <class Map>
void centralJacobian(const Map& map, const double* p, double h, double J[3][3])
{
    // Each pass moves one coordinate both ways and so fills one column of J, at the cost of two
    // evaluations of map.
    for (int c = 0; c < 3; c++) {
        double a[3] = {p[0], p[1], p[2]}, b[3] = {p[0], p[1], p[2]}, pa[3], pb[3];
        a[c] -= h;
        b[c] += h;
        map(a, pa);
        map(b, pb);
        for (int r = 0; r < 3; r++)
            J[r][c] = (pb[r] - pa[r]) / (2 * h);
    }
}

double determinant(const double J[3][3])
{
    return J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) - J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
           J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
}

// Newton's steps on the smooth part's residual from p, its Jacobian by
// central differences, each step halved until the residual falls.
void smoothNewton(const Phantom& ph, double* p, const double* target)
{
    double r[3];
    double size = smoothResidual(ph, p, target, r);
    for (int iteration = 0; iteration < 100 && size > 1e-10; iteration++) {
        double J[3][3];
        centralJacobian([&](const double* at, double* to) { smoothToInhale(ph, at, to); }, p, 1e-4, J);
        const double det = determinant(J);
        // Written as a negation so that a NaN determinant stops the search as well as a nearly
        // singular one; p then stays at the best point found.
        if (!(std::fabs(det) > 1e-12))
            return;
        double step[3];  // J^-1 r by Cramer's rule
        for (int c = 0; c < 3; c++) {
            double M[3][3];
            for (int row = 0; row < 3; row++)
                for (int col = 0; col < 3; col++)
                    M[row][col] = col == c ? r[row] : J[row][col];
            step[c] = determinant(M) / det;
        }
        bool fell = false;
        // A step is taken only if the residual strictly falls, so p cannot get worse. If 40
        // halvings do not help, the search ends at the current point.
        for (int halving = 0; halving < 40 && !fell; halving++) {
            double next[3] = {p[0] - step[0], p[1] - step[1], p[2] - step[2]}, rn[3];
            const double nextSize = smoothResidual(ph, next, target, rn);
            if (nextSize < size) {
                for (int c = 0; c < 3; c++)
                    p[c] = next[c], r[c] = rn[c];
                size = nextSize;
                fell = true;
            }
            for (int c = 0; c < 3; c++)
                step[c] *= 0.5;
        }
        if (!fell)
            return;
    }
}

// Inverse of the smooth part by fixed-point iteration. Where the motion
// stretches a region more than twofold the iteration overshoots and does not
// settle; Newton's method then goes on from its closest iterate.
void smoothToExhale(const Phantom& ph, const double* inhale, double* exhale)
{
    double p[3] = {inhale[0], inhale[1], inhale[2]}, closest[3] = {p[0], p[1], p[2]}, closestSize = 1e300;
    bool settled = false;
    for (int iteration = 0; iteration < 200; iteration++) {
        double q[3], next[3];
        smoothToInhale(ph, p, q);
        double change = 0;
        for (int c = 0; c < 3; c++) {
            next[c] = p[c] - (q[c] - inhale[c]);
            change = std::max(change, std::fabs(next[c] - p[c]));
        }
        // The change equals the residual at p, not at next, because next is p minus that residual.
        // That is why p is saved here, before it is overwritten.
        if (change < closestSize) {
            closestSize = change;
            for (int c = 0; c < 3; c++)
                closest[c] = p[c];
        }
        for (int c = 0; c < 3; c++)
            p[c] = next[c];
        if (change < 1e-10) {
            settled = true;
            break;
        }
    }
    if (!settled) {
        // Newton starts from the best iterate rather than the last one, which may have been thrown
        // far away by the overshooting.
        for (int c = 0; c < 3; c++)
            p[c] = closest[c];
        smoothNewton(ph, p, inhale);
    }
    for (int c = 0; c < 3; c++)
        exhale[c] = p[c];
}

}  // namespace

void phantomToInhale(const Phantom& ph, const double* e, double* inhale)
{
    // Maps a position in the exhale scan to the matching one at inhale: first the smooth part,
    // then the slide along the chest wall, then the one along the fissure. The later steps work on
    // already moved positions, so their order is part of the motion's definition.
    smoothToInhale(ph, e, inhale);
    if (ph.hard) {
        wallSlideForward(ph, inhale);
        fissureSlide(ph, inhale, 1.0);
    }
}

void phantomToExhale(const Phantom& ph, const double* inhale, double* exhale)
{
    double p[3] = {inhale[0], inhale[1], inhale[2]};
    if (ph.hard) {
        // The steps of phantomToInhale are undone in reverse order, last one first.
        fissureSlide(ph, p, -1.0);
        wallSlideBackward(ph, p);
    }
    smoothToExhale(ph, p, exhale);
}

double phantomJacobian(const Phantom& ph, const double* e)
{
    double J[3][3];
    // The determinant is the local volume at inhale divided by that at exhale: above 1 where the
    // lung expands on breathing in. Rendering uses it as the compression of the exhale tissue.
    centralJacobian([&](const double* at, double* to) { phantomToInhale(ph, at, to); }, e, 0.5, J);
    return determinant(J);
}

int phantomLobe(const Phantom& phantom, const double* inhale)
{
    double window = 0;
    const int side = inhale[0] < phantom.cx ? 0 : 1;
    // Gives 1 or 2 for the lung at small x and 3 or 4 for the other, the even number on the side
    // the fissure normal points to. Whether the point lies in a lung at all is left to the caller.
    return 1 + 2 * side + (fissureDistance(phantom, inhale, window) >= 0 ? 1 : 0);
}

double phantomSlidingDistance(const Phantom& ph, const double* inhale, char* which)
{
    *which = '-';
    if (!ph.hard)
        return 1e9;
    double window = 0;
    double fissure = std::fabs(fissureDistance(ph, inhale, window));
    // Where the window has faded there is next to no slide along the plane, so the fissure is
    // treated as far away.
    if (window < 0.05)
        fissure = 1e9;
    // The costal surface before the fissure slide: an ellipse, distance by
    // its normalised radius over the radius's gradient.
    double p[3] = {inhale[0], inhale[1], inhale[2]};
    // The chest wall surface is an exact ellipse only before the fissure slide, so the point is
    // first taken back to that stage.
    fissureSlide(ph, p, -1.0);
    double rho = lungRadius(ph, p[0], p[1]);
    double gx = (p[0] - ph.cx) / (ph.lungX * ph.lungX), gy = (p[1] - ph.lungCy) / (ph.lungY * ph.lungY);
    // The gradient turns the normalised radius into mm: with lungX = 136, a point 130 mm out along
    // x has radius 0.956 and gradient 1/136, which gives 6 mm. The floors avoid a division by zero
    // on the lung axis.
    double gradient = std::sqrt(gx * gx + gy * gy) / std::max(rho, 1e-9);
    double wall = std::fabs(1.0 - rho) / std::max(gradient, 1e-9);
    *which = wall <= fissure ? 'w' : 'f';
    return std::min(wall, fissure);
}

bool phantomInLung(const Phantom& ph, const double* p, double margin)
{
    if (!lungSide(ph, p[0], p[1], p[2]))
        return false;
    if (margin <= 0)
        return true;
    // The margin is checked at six points along the axes, not over a whole sphere, so a surface
    // that passes between those directions can be closer than margin.
    for (int c = 0; c < 6; c++) {
        double q[3] = {p[0], p[1], p[2]};
        q[c / 2] += c % 2 ? margin : -margin;
        if (!lungSide(ph, q[0], q[1], q[2]))
            return false;
    }
    return true;
}

float phantomHU(const Phantom& ph, const double* p, double compression)
{
    double x = p[0], y = p[1], z = p[2];
    double rho = bodyRadius(ph, x, y);
    if (rho >= 1.0)
        return -1000.0f;
    // Depth below the skin in mm, scaled by the shorter half-axis: exact along that axis and an
    // underestimate along the longer one.
    double depth = (1.0 - rho) * std::min(ph.bodyX, ph.bodyY);
    double hu = depth < 2.0 ? 30.0 : (depth < 10.0 ? -90.0 : 40.0);
    int side = lungSide(ph, x, y, z);
    if (side) {
        double texture = 15.0 * valueNoise(ph.seed, x, y, z, 3.0) + 25.0 * (y - ph.lungCy) / ph.lungY;
        if (ph.hard) {
            // Emphysema: destroyed parenchyma, little tissue left.
            double loss = 0.7 * emphysemaWeight(ph, p);
            texture *= 1.0 - loss;
            hu = (150.0 * (1.0 - loss) + texture) * compression - 1000.0;
        } else {
            // Compression scales the density above air, so tissue mass is kept: 150 HU above air
            // gives -850 at compression 1 and -775 at 1.5.
            hu = (150.0 + texture) * compression - 1000.0;
        }
    }
    bool soft = side || depth > 24.0;  // vessels and airways stay out of the wall
    if (soft) {
        int cell[3];
        bool inside = true;
        for (int c = 0; c < 3; c++) {
            // Rounding down matters just below the origin: -0.3 cells would truncate to 0 and pass
            // as inside the grid, while floor gives -1 and is rejected.
            cell[c] = int(std::floor((p[c] - ph.gridOrigin[c]) / ph.gridCell));
            inside = inside && cell[c] >= 0 && cell[c] < ph.gridSize[c];
        }
        if (inside) {
            int64_t index = cell[0] + int64_t(ph.gridSize[0]) * (cell[1] + int64_t(ph.gridSize[1]) * cell[2]);
            // Coverage is the largest over all segments, not their sum, so overlapping branches
            // stay within 1 and the order of the cell's items does not matter.
            float vessel = 0, wall = 0, lumen = 0;
            float fx = float(x), fy = float(y), fz = float(z);
            for (int item = ph.cellStart[size_t(index)]; item < ph.cellStart[size_t(index + 1)]; item++) {
                const PhantomSegment& s = ph.segments[size_t(ph.cellItems[size_t(item)])];
                float ux = s.b[0] - s.a[0], uy = s.b[1] - s.a[1], uz = s.b[2] - s.a[2];
                float vx = fx - s.a[0], vy = fy - s.a[1], vz = fz - s.a[2];
                float uu = ux * ux + uy * uy + uz * uz;
                float t = uu > 0 ? (ux * vx + uy * vy + uz * vz) / uu : 0.0f;
                // Limiting t to the segment's ends gives the capsule its rounded caps, and r then
                // follows the taper from ra to rb. A segment of zero length uses t = 0 and acts as
                // a ball.
                t = t < 0 ? 0 : (t > 1 ? 1 : t);
                float dx = vx - t * ux, dy = vy - t * uy, dz = vz - t * uz;
                float dist = std::sqrt(dx * dx + dy * dy + dz * dz);
                float r = s.ra + t * (s.rb - s.ra);
                // A soft edge of 0.7 mm keeps thin vessels visible between samples.
                auto edge = [dist](float radius) {
                    // Coverage is 0.5 on the surface itself, 1 from 0.35 mm inside and 0 from 0.35
                    // mm outside.
                    float f = (radius - dist) / 0.7f + 0.5f;
                    return f < 0 ? 0.0f : (f > 1 ? 1.0f : f);
                };
                if (s.airway) {
                    wall = std::max(wall, edge(r + float(airwayWall(r))));
                    lumen = std::max(lumen, edge(r));
                } else {
                    vessel = std::max(vessel, edge(r));
                }
            }
            float tissue = std::max(vessel, wall);
            hu += (40.0 - hu) * tissue;
            // The lumen is blended last so that air wins inside an airway, over its own wall and
            // over any vessel that crosses it.
            hu += (-1000.0 - hu) * lumen;
        }
    }
    if (side)
        return float(hu);
    // Bones of the chest wall and spine.
    double ax = std::fabs(x - ph.cx);
    double spineY = ph.cy + ph.bodyY - 50.0;
    double sv = std::hypot(ax, y - spineY);
    // fmod keeps the sign of its argument, so 2800, a hundred periods of 28 mm, is added to keep
    // positions above the apex positive without shifting the pattern.
    double disc = std::fmod(z - ph.apexZ + 2800.0, 28.0);
    if (sv < 16.0)
        return float(disc < 5.0 ? 80.0 : (sv > 13.5 ? 700.0 : 250.0));
    double canal = std::hypot(ax, y - (ph.cy + ph.bodyY - 27.0));
    if (canal < 6.0)
        return 20.0f;
    if (canal < 11.0)
        return 600.0f;
    if (y < ph.cy && ax < 16.0 && depth > 4.0 && depth < 14.0)
        return 450.0f;
    if (depth > 12.0 && depth < 20.0 && z > ph.apexZ - 20.0 && z < ph.bottomZ + 20.0 &&
        !(ax < 28.0 && y < ph.cy) && !(ax < 25.0 && y > ph.cy)) {
        // Ribs repeat every 26 mm along z and tilt by 1 mm in z for every 4 mm in y. The phase
        // runs from -13 to 13, and the test below keeps the middle 9 mm as bone.
        double phase = std::fmod(z + 0.25 * (y - ph.cy) - ph.apexZ + 2600.0, 26.0) - 13.0;
        if (std::fabs(phase) < 4.5) {
            bool cortex = std::fabs(phase) > 3.0 || depth < 13.5 || depth > 18.5;
            return cortex ? 750.0f : 250.0f;
        }
    }
    return float(hu);
}

void phantomGridPosition(const PhantomGrid& grid, double i, double j, double k, double* p)
{
    const double at[3] = {i, j, k};
    // Indices may be fractional or beyond the grid, as the compression lattice's outer nodes are.
    // Dividing by scale brings the grid's coordinates to phantom mm.
    for (int c = 0; c < 3; c++)
        p[c] = (grid.origin[c] + at[c] * grid.spacing[c]) / grid.scale;
}

void renderPhantom(const Phantom& ph, const PhantomGrid& grid, bool exhale, int k0, int count, float* out,
                   int threads)
{
    // The compression of the exhale parenchyma changes slowly: sample it on a
    // lattice of about 4 mm and interpolate.
    int step[3];
    for (int c = 0; c < 3; c++)
        step[c] = std::max(1, int(std::lround(4.0 / (grid.spacing[c] / grid.scale))));
    // Lattice planes sit at multiples of the step counted from slice 0, not from k0, so rendering
    // a scan in several slabs gives the same values as in one. With k0 = 10, count = 5 and step 3
    // the planes are at slices 9, 12 and 15.
    int lk0 = k0 / step[2], lk1 = (k0 + count - 1) / step[2] + 1;
    // The extra nodes guarantee at least two along each axis and one at or past the last voxel,
    // which the interpolation needs.
    int lm = (grid.m - 1) / step[0] + 2, ln = (grid.n - 1) / step[1] + 2, lo = lk1 - lk0 + 1;
    auto position = [&](double i, double j, double k, double* q) { phantomGridPosition(grid, i, j, k, q); };
    std::vector<double> lattice;
    if (exhale) {
        lattice.assign(size_t(lm) * ln * lo, 1.0);
        forEachRow(ln * lo, threads, [&](int row) {
            int lj = row % ln, lk = row / ln;
            for (int li = 0; li < lm; li++) {
                double q[3];
                position(li * step[0], lj * step[1], (lk + lk0) * step[2], q);
                lattice[size_t(li + lm * row)] = phantomJacobian(ph, q);
            }
        });
    }
    // The key differs between the two scans, so their noise is unrelated. Each voxel's noise is a
    // hash of this key and its indices, so it does not depend on the number of threads or slabs.
    const uint64_t scanKey = mix(ph.seed * 0x632BE59BD9B4E019ull + (exhale ? 2 : 1));
    forEachRow(grid.n * count, threads, [&](int row) {
        int j = row % grid.n, kk = row / grid.n, k = k0 + kk;
        float* line = out + (int64_t(kk) * grid.n + j) * grid.m;
        for (int i = 0; i < grid.m; i++) {
            double q[3], p[3];
            position(i, j, k, q);
            double compression = 1.0;
            if (exhale) {
                // The exhale scan is rendered backwards: each of its voxels looks up the inhale
                // anatomy at the place it moves to, so the image has no gaps and the motion is
                // known exactly.
                phantomToInhale(ph, q, p);
                double fi = double(i) / step[0], fj = double(j) / step[1], fk = double(k) / step[2] - lk0;
                // The lower node is held to the last but one, so its upper neighbour exists even
                // for a voxel exactly on the last node.
                int ii = std::min(int(fi), lm - 2), jj = std::min(int(fj), ln - 2), kc = std::min(int(fk), lo - 2);
                double ti = fi - ii, tj = fj - jj, tk = fk - kc;
                compression = 0;
                for (int c = 0; c < 8; c++) {
                    int di = c & 1, dj = (c >> 1) & 1, dk = c >> 2;
                    double weight = (di ? ti : 1 - ti) * (dj ? tj : 1 - tj) * (dk ? tk : 1 - tk);
                    compression += weight * lattice[size_t((ii + di) + lm * ((jj + dj) + ln * (kc + dk)))];
                }
            } else {
                p[0] = q[0], p[1] = q[1], p[2] = q[2];
            }
            double hu = phantomHU(ph, p, compression);
            // Approximately Gaussian noise: a sum of four uniforms, 20 HU deviation.
            uint64_t h = mix(scanKey ^ mix((uint64_t(k) << 42) ^ (uint64_t(j) << 21) ^ uint64_t(i)));
            double sum = double(h & 0xFFFF) + double((h >> 16) & 0xFFFF) + double((h >> 32) & 0xFFFF) +
                         double(h >> 48);
            // Four uniforms on [0, 1) have mean 2 and variance 4/12; multiplying by the square
            // root of 3 gives unit deviation, then 20 HU.
            double noise = (sum / 65536.0 - 2.0) * 1.7320508075688772 * 20.0;
            if (ph.hard && exhale) {
                // Low dose: 40 HU white and about 70 HU correlated over two voxels.
                noise = 2.0 * noise + 220.0 * valueNoise(scanKey ^ 0x77ull, i, j, k, 2.0);
            }
            line[i] = float(hu + noise);
        }
    });
}

std::vector<double> phantomLandmarkCandidates(const Phantom& ph, double margin, double spacing)
{
    std::vector<int> order;
    for (size_t p = 0; p < ph.branchPoints.size() / 3; p++)
        if (phantomInLung(ph, &ph.branchPoints[3 * p], margin))
            order.push_back(int(p));
    // A separate generator seeded from the phantom makes the choice repeatable without touching
    // the draws that built the anatomy.
    PhantomRandom rng(ph.seed ^ 0x5DEECE66Dull);
    // A Fisher-Yates shuffle. Branch points were stored tree by tree, and without mixing, the
    // spacing rule below would favour the trees grown first.
    for (size_t a = order.size(); a > 1; a--)
        std::swap(order[a - 1], order[size_t(rng.next() % a)]);
    std::vector<double> chosen;
    for (int p : order) {
        const double* q = &ph.branchPoints[3 * size_t(p)];
        bool far = true;
        for (size_t c = 0; c < chosen.size() && far; c += 3) {
            double dx = q[0] - chosen[c], dy = q[1] - chosen[c + 1], dz = q[2] - chosen[c + 2];
            // A point is kept if it lies at least spacing away from every point kept so far. The
            // result is a flat list of x, y, z triples in inhale positions, empty when no branch
            // point passes the margin.
            far = dx * dx + dy * dy + dz * dz >= spacing * spacing;
        }
        if (far)
            chosen.insert(chosen.end(), q, q + 3);
    }
    return chosen;
}
