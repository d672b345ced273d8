// A quality-assurance figure of a registration: orthogonal slices of the
// fixed, moving and warped volumes and their differences, as an RGB picture.
#pragma once
#include <string>
#include <vector>

// The figure's grid. Columns: axial (k constant; i across, j down), coronal
// (j constant; i across, k down), sagittal (i constant; j across, k down).
// Every voxel is a square of scale x scale pixels; panels sit at the top left
// of cells rowHeight high, with gap pixels of background around every cell.
struct ViewLayout {
    int scale;
    int gap;
    int rowHeight;
    int columnX[3];      // left pixel of each column
    int columnWidth[3];  // panel widths: m, m, n voxels
    int rows;
    int width;
    int height;
};

const unsigned char viewBackground[3] = {24, 24, 40};

// Scale: the smallest whole factor that makes the largest side at least 200
// pixels (1 for volumes of 200 voxels or more).
ViewLayout viewLayout(int m, int n, int o, int rows);

// Top pixel of a row.
inline int viewRowY(const ViewLayout& layout, int row) { return layout.gap + row * (layout.rowHeight + layout.gap); }

// Gray level 0..255 of value v in the window [low, high], clamped.
unsigned char windowGray(float v, float low, float high);

// The centre of mass of the voxels where mask > 0, rounded to the nearest
// voxel; the centre (m/2, n/2, o/2) when no voxel is set.
void maskCentre(const float* mask, int m, int n, int o, int point[3]);

// Renders the rows fixed, moving, [warped], fixed against moving, [fixed
// against warped] through point (i, j, k); warped may be null (3 rows, else
// 5). checker 0 compares by difference (mid-gray = equal, brighter = fixed
// brighter, in window units); checker > 0 by a checkerboard of squares of
// that many voxels, fixed on the even squares. Returns width*height RGB bytes.
std::vector<unsigned char> renderView(const ViewLayout& layout, const float* fixed, const float* moving,
                                      const float* warped, int m, int n, int o, const int point[3], float low,
                                      float high, int checker);

const unsigned char viewLandmarkColour[3] = {255, 32, 32};

// Draws, in the three panels of a row, a cross of viewLandmarkColour at every
// position (planes: count i, then j, then k, in voxels of the m x n x o grid)
// that lies within 2 voxels of the panel's slice through point; crosses sit
// on the nearest voxel, are clipped to the panel, and positions off the panel
// (or not finite) are skipped. Returns how many crosses were drawn.
int drawLandmarks(std::vector<unsigned char>& rgb, const ViewLayout& layout, int row, const float* positions,
                  int count, int m, int n, int o, const int point[3]);

// Writes 8-bit RGB pixels as a PNG through a temporary file renamed into
// place; false after reporting a failure.
bool writePng(const std::string& path, const std::vector<unsigned char>& rgb, int width, int height);
