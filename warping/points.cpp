// Point files carried through the dense field.
#include "points.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "io/image.h"
#include "volume/grid.h"
#include "volume/interp.h"

namespace {

// Three numbers and nothing else, whatever separates them.
bool parseRow(std::string line, double* p)
{
    // The line is a copy, so the caller's text keeps its separators for the header. "1,2;3"
    // becomes "1 2 3".
    for (char& c : line)
        if (c == ',' || c == ';' || c == '\t' || c == '\r')
            c = ' ';
    std::istringstream in(line);
    // The fourth slot is there to catch a row that is too long: "1 2 3 4" yields four words and is
    // refused.
    std::string word[4];
    int words = 0;
    while (words < 4 && in >> word[words])
        words++;
    if (words != 3)
        return false;
    for (int a = 0; a < 3; a++) {
        char* end = nullptr;
        p[a] = strtod(word[a].c_str(), &end);
        // The whole word must be a number, so "1.5mm" fails on what follows 1.5. strtod also
        // accepts "nan" and "inf", which the finite test refuses. On failure p may be partly
        // filled.
        if (end == word[a].c_str() || *end != '\0' || !std::isfinite(p[a]))
            return false;
    }
    return true;
}

// An empty line counts as blank, and so does the lone '\r' of a CRLF file.
bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

// On an unknown name space is left as the caller set it.
bool parsePointSpace(const std::string& name, PointSpace& space)
{
    if (name == "ras" || name == "world")
        space = PointSpace::world;
    else if (name == "lps")
        space = PointSpace::lps;
    else if (name == "voxel")
        space = PointSpace::voxel;
    else
        return false;
    return true;
}

// Each point goes from its space to a fixed voxel, is displaced there, and leaves through the
// moving header. Rows gather in memory and are written once at the end, so a bad row stops the run
// before any output is written.
bool movePoints(const std::string& inPath, const std::string& outPath, PointSpace space, const float* field,
                const Grid& grid, const NiftiGeometry& fixed, const NiftiGeometry& moving)
{
    std::ifstream in(inPath);
    if (!in) {
        printf("File error. Could not read point file %s.\n", inPath.c_str());
        return false;
    }
    double toVoxel[16];
    // Done for every space, so a singular fixed header is refused even when the points are already
    // voxels.
    if (!invertAffine(fixed.toWorld, toVoxel)) {
        printf("File error. The header of the fixed volume maps no volume: its voxel -> world matrix is singular.\n");
        return false;
    }
    const int64_t N = grid.voxelCount();
    const float* planes[3];  // displacements along i, j, k
    for (int a = 0; a < 3; a++)
        planes[a] = fieldPlane(field, fieldPlaneOfAxis(a), N);
    std::string text, line;
    int row = 0, outside = 0;
    // Only the first line that is not blank may be a header; a later row that does not parse is an
    // error.
    bool first = true;
    while (std::getline(in, line)) {
        // Blank lines are counted too, so that messages give the line number an editor shows.
        row++;
        if (blank(line))
            continue;
        double p[3];
        if (!parseRow(line, p)) {
            if (first) {  // a header line
                text += line + "\n";
                first = false;
                continue;
            }
            printf("File error. Line %d of %s is not three numbers x, y, z.\n", row, inPath.c_str());
            return false;
        }
        first = false;
        double voxel[3];
        if (space == PointSpace::voxel) {
            for (int a = 0; a < 3; a++)
                voxel[a] = p[a];
        } else {
            // World to LPS and back is the same flip of x and y, so it is repeated on the way out.
            if (space == PointSpace::lps)
                p[0] = -p[0], p[1] = -p[1];
            applyAffine(toVoxel, p, voxel);
        }
        const int extent[3] = {grid.m, grid.n, grid.o};
        bool inside = true;
        // Both ends count as inside: an extent of 100 accepts 0 to 99. A NaN coordinate fails the
        // comparisons and is outside.
        for (int a = 0; a < 3; a++)
            inside = inside && voxel[a] >= 0.0 && voxel[a] <= double(extent[a] - 1);
        char moved[200];
        if (!inside) {
            fprintf(stderr, "Warning: point on line %d of %s lies outside the fixed volume's grid (voxel %.2f %.2f %.2f); "
                            "its row is NaN.\n",
                    row, inPath.c_str(), voxel[0], voxel[1], voxel[2]);
            // The NaN row keeps the output rows in step with the input points.
            snprintf(moved, sizeof(moved), "NaN,NaN,NaN\n");
            outside++;
        } else {
            // The field sampled at the point: one-voxel outputs of the trilinear sampler.
            const float at[3] = {float(voxel[0]), float(voxel[1]), float(voxel[2])};
            double q[3];
            for (int a = 0; a < 3; a++) {
                float d = 0.0f;
                // The coordinate along j is passed before the one along i; swapping them would
                // sample the wrong voxel. The positions are absolute here, with false as the last
                // argument, where the volume warp passes displacements with true.
                interp3(&d, planes[a], &at[1], &at[0], &at[2], 1, 1, 1, grid.m, grid.n, grid.o, false);
                // The displacement is in voxels and adds directly: 10.5 moved by -2.25 gives 8.25.
                q[a] = voxel[a] + double(d);
            }
            double out[3];
            if (space == PointSpace::voxel) {
                for (int a = 0; a < 3; a++)
                    out[a] = q[a];
            } else {
                // The moved point is a voxel of the moving volume, so its own matrix places it,
                // not the fixed one.
                applyAffine(moving.toWorld, q, out);
                if (space == PointSpace::lps)
                    out[0] = -out[0], out[1] = -out[1];
            }
            snprintf(moved, sizeof(moved), "%.4f,%.4f,%.4f\n", out[0], out[1], out[2]);
        }
        text += moved;
    }
    if (!writeFileAtomically(outPath, {{text.data(), text.size()}}, false))
        return false;
    printf("File %s written.\n", outPath.c_str());
    return true;
}
