// A quality-assurance figure of a registration: orthogonal slices of the
// fixed, moving and warped volumes and their differences, labelled, with the
// landmarks and optional overlays, as an RGB picture.
#pragma once
#include <string>
#include <vector>

#include "draw.h"
#include "io/niftigeometry.h"

// The figure's grid. Columns: axial (k constant; i across, j down), coronal
// (j constant; i across, k down), sagittal (i constant; j across, k down).
// A pixel covers the same mm along both axes of a panel: voxel axis a takes
// voxelPixels[a] pixels per voxel (scale along the finest axis), sampled at
// the nearest voxel. From the top: the title band, then per row a label band
// of labelHeight above the row's panels, then the legend; gap pixels of
// background around everything.
struct ViewLayout {
    int size[3];           // voxels m, n, o
    double voxelPixels[3]; // pixels per voxel along i, j, k
    int axisPixels[3];     // pixels a whole axis takes
    int scale;             // pixels per voxel along the finest axis
    int gap;
    int titleHeight;
    int labelHeight;
    int rowHeight;         // the tallest panel
    int columnX[3];        // left pixel of each column
    int columnWidth[3];    // panel widths: axisPixels of i, i, j
    int columnHeight[3];   // panel heights: axisPixels of j, k, k
    int rows;
    int legendY;           // top of the legend
    int legendLines;
    int width;
    int height;
};

const Rgb viewBackground = {24, 24, 40};
const Rgb viewInhaleColour = {0, 200, 255};     // true landmark, fixed panels
const Rgb viewExhaleColour = {255, 64, 255};    // true landmark, moving panels
const Rgb viewPredictedColour = {255, 140, 0};  // inhale landmark carried by the field
const Rgb viewErrorLineColour = {255, 240, 80}; // predicted -> true exhale
const Rgb viewOutlineColour = {40, 230, 110};   // mask boundary
const Rgb viewLetterColour = {255, 230, 0};     // orientation letters
const int viewLegendLineHeight = 16;

// Scale: the smallest whole factor that makes the largest side at least 200
// pixels (1 when it is 200 or more); the largest side is kept to 2048 pixels
// or the largest voxel count, whichever is more.
ViewLayout viewLayout(int m, int n, int o, const float voxelSize[3], int rows, int legendLines);

// Top pixel of a row's label band and of its panels.
int viewLabelY(const ViewLayout& layout, int row);
inline int viewRowY(const ViewLayout& layout, int row) { return viewLabelY(layout, row) + layout.labelHeight; }
// Pixel (from the panel's edge) of position p (voxels, centres at whole
// numbers) along voxel axis; and the voxel a panel pixel shows.
int viewAxisPixel(const ViewLayout& layout, int axis, float p);
int viewAxisVoxel(const ViewLayout& layout, int axis, int pixel);

// The letter of the direction voxel axis (0 i, 1 j, 2 k) points to in the
// NIfTI world (R/L, A/P, S/I by its largest component); negative selects the
// opposite direction.
char orientationLetter(const NiftiGeometry& geometry, int axis, bool negative);
// Top left of the orientation letter at an edge (0 left, 1 right, 2 top,
// 3 bottom) of panel (row, column), and the font scale it is drawn at.
void viewLetterPlace(const ViewLayout& layout, int row, int column, int edge, int& x, int& y, int& fontScale);

// Gray level 0..255 of value v in the window [low, high], clamped.
unsigned char windowGray(float v, float low, float high);
// Diverging colours of a Jacobian determinant: blue at 0.5 and below, white
// at 1, red at 1.5 and above; yellow where it is 0 or below (folding).
Rgb jacobianColour(float j);
// Green at 0 mm, yellow at 2.5 mm, red at 5 mm and above.
Rgb errorColour(float mm);

// The centre of mass of the voxels where mask > 0, rounded to the nearest
// voxel; the centre (m/2, n/2, o/2) when no voxel is set.
void maskCentre(const float* mask, int m, int n, int o, int point[3]);
// The sagittal slice (an i) through the centre of one lung: the mean i of
// the lung voxels on the half (i below m/2, or the rest) that holds more of
// them. Lung voxels are mask > 0 with a mask, else voxels below -400 HU that
// lie inside the body (between the first and last voxel of -400 HU or more
// of their line along i and of their line along j). m/2 when there are none.
int lungSliceI(const float* volume, bool isMask, int m, int n, int o);

// What the figure shows. Volumes lie on one m x n x o grid; warped, mask and
// jacobian may be null.
struct ViewVolumes {
    const float* fixed = nullptr;
    const float* moving = nullptr;
    const float* warped = nullptr;
    const float* mask = nullptr;
    const float* jacobian = nullptr;
    int m = 0, n = 0, o = 0;
};

struct ViewSettings {
    int point[3] = {0, 0, 0};  // the voxel the slices go through
    float low = -1000.0f, high = 200.0f;
    int checker = 0;           // 0: differences; else checkerboard squares (voxels)
    bool outline = true;       // the mask boundary on the fixed panels
    NiftiGeometry geometry;    // of the fixed volume
    std::string title, subtitle;
};

// Landmarks in prepared-grid voxels, each set in planes (i, j, k) of count;
// an empty set is not drawn. error: count values in mm (NaN: unknown), or
// empty; when given, the inhale and predicted crosses take errorColour.
struct ViewLandmarks {
    int count = 0;
    std::vector<float> inhale, exhale, predicted, error;
};

// Crosses drawn of each set (a landmark in all three panels counts three).
struct ViewMarkCounts {
    int inhale = 0, exhale = 0, predicted = 0;
};

// Rows: fixed, moving, [warped], fixed vs moving, [fixed vs warped],
// [Jacobian]. checker 0 compares by difference (mid-gray = equal, brighter =
// fixed brighter, in window units); checker > 0 by a checkerboard of squares
// of that many voxels, fixed on the even squares.
int viewRowCount(const ViewVolumes& volumes);
int viewLegendLineCount(const ViewVolumes& volumes, const ViewSettings& settings, const ViewLandmarks* marks);

// The whole figure. Crosses (arms of at least 5 pixels, dark-edged) mark
// landmarks within 2 voxels of a panel's slice, on the nearest pixel; inhale
// in the fixed row, exhale and predicted in the moving row, with a line from
// each predicted landmark to its true exhale one.
Canvas renderFigure(const ViewVolumes& volumes, const ViewSettings& settings, const ViewLandmarks* marks,
                    ViewMarkCounts& counts);

// Writes 8-bit RGB pixels as a PNG through a temporary file renamed into
// place; false after reporting a failure.
bool writePng(const std::string& path, const std::vector<unsigned char>& rgb, int width, int height);
