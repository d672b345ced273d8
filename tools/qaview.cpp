// Rendering of the registration figure and PNG output through libpng.
#include "qaview.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "io/image.h"

namespace {

const Rgb textColour = {235, 235, 235};
const Rgb dimTextColour = {170, 170, 190};
const Rgb shadow = {0, 0, 0};

// In-plane axes (across, down) of a column and the axis its slice cuts.
int acrossAxis(int column) { return column == 2 ? 1 : 0; }
// The three helpers split the axes 0, 1 and 2 between them for a column: column 0 shows axes 0 and
// 1 and cuts 2, column 1 shows 0 and 2 and cuts 1, column 2 shows 1 and 2 and cuts 0. Changing one
// means changing the others, or a slice would be cut along an axis it also shows.
int downAxis(int column) { return column == 0 ? 1 : 2; }
int cutAxis(int column) { return 2 - column; }

// The first axis varies fastest in memory. The int64_t casts widen before the multiplications, so
// a large volume does not overflow int.
int64_t voxelIndex(const int v[3], int m, int n) { return v[0] + int64_t(m) * (v[1] + int64_t(n) * v[2]); }

Rgb gray(unsigned char g) { return {g, g, g}; }

// Value of the panel at pixel (x, y), given the volume's voxel there.
struct PanelPixels {
    const ViewLayout& layout;
    int column;
    const int* point;
    // Starts from the chosen point and overwrites the two in-plane coordinates, which leaves the
    // cut axis at the slice of the point. Those two are clamped by viewAxisVoxel but the cut
    // coordinate is not, so point must lie inside the volume.
    int64_t voxel(int x, int y) const
    {
        int v[3] = {point[0], point[1], point[2]};
        v[acrossAxis(column)] = viewAxisVoxel(layout, acrossAxis(column), x);
        v[downAxis(column)] = viewAxisVoxel(layout, downAxis(column), y);
        return voxelIndex(v, layout.size[0], layout.size[1]);
    }
    void inPlane(int x, int y, int& a, int& b) const
    {
        a = viewAxisVoxel(layout, acrossAxis(column), x);
        b = viewAxisVoxel(layout, downAxis(column), y);
    }
};

enum class RowKind { volume, compare, jacobian };

struct FigureRow {
    const float* volume;
    RowKind kind;
    std::string name;
};

// The order matters to renderFigure, which puts the inhale marks and the outline on row 0 (fixed)
// and the exhale and predicted marks on row 1 (moving). Optional volumes add rows after these two:
// fixed and moving alone give 3 rows, with warped and Jacobian there are 6. The checker setting
// changes names but not the number of rows.
std::vector<FigureRow> figureRows(const ViewVolumes& v, int checker)
{
    std::vector<FigureRow> rows = {{v.fixed, RowKind::volume, "fixed"}, {v.moving, RowKind::volume, "moving"}};
    if (v.warped)
        rows.push_back({v.warped, RowKind::volume, "warped (moving after registration)"});
    rows.push_back({v.moving, RowKind::compare, checker > 0 ? "fixed | moving checkerboard" : "fixed - moving"});
    if (v.warped)
        rows.push_back({v.warped, RowKind::compare, checker > 0 ? "fixed | warped checkerboard" : "fixed - warped"});
    if (v.jacobian)
        rows.push_back({v.jacobian, RowKind::jacobian, "Jacobian of the warp"});
    return rows;
}

// Linear blend from a at t = 0 to b at t = 1. t must stay within 0 to 1, which the callers ensure
// by clamping, because the result is narrowed to unsigned char. The subtraction is done in float,
// so a falling channel works as well as a rising one.
Rgb mix(Rgb a, Rgb b, float t)
{
    auto channel = [t](unsigned char x, unsigned char y) {
        return static_cast<unsigned char>(std::lround(float(x) + (float(y) - float(x)) * t));
    };
    return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

void drawPanel(Canvas& canvas, const ViewLayout& layout, int row, int column, const FigureRow& figureRow,
               const ViewVolumes& volumes, const ViewSettings& settings)
{
    const PanelPixels panel{layout, column, settings.point};
    const int x0 = layout.columnX[column], y0 = viewRowY(layout, row);
    for (int y = 0; y < layout.columnHeight[column]; y++)
        for (int x = 0; x < layout.columnWidth[column]; x++) {
            const int64_t v = panel.voxel(x, y);
            Rgb colour;
            if (figureRow.kind == RowKind::volume) {
                colour = gray(windowGray(figureRow.volume[v], settings.low, settings.high));
            } else if (figureRow.kind == RowKind::jacobian) {
                colour = jacobianColour(figureRow.volume[v]);
            } else if (settings.checker > 0) {
                int a, b;
                panel.inPlane(x, y, a, b);
                // Squares are counted in voxels, not pixels, so they follow the anatomy at
                // whatever zoom. With checker 16, voxel (20, 5) gives 1 + 0, which is odd, and
                // shows the row's own volume; (20, 20) gives 2 and shows fixed.
                const bool even = (a / settings.checker + b / settings.checker) % 2 == 0;
                colour = gray(windowGray(even ? volumes.fixed[v] : figureRow.volume[v], settings.low, settings.high));
            } else {
                // Both values are windowed first, so d lies in -255 to 255 and differences outside
                // the window vanish.
                const int d = int(windowGray(volumes.fixed[v], settings.low, settings.high)) -
                              int(windowGray(figureRow.volume[v], settings.low, settings.high));
                // Maps d = -255 to 1, 0 to 128 and 255 to 255, so the cast cannot wrap. Integer
                // division truncates towards zero, hence differences of up to 2 gray levels still
                // show as mid-gray.
                colour = gray(static_cast<unsigned char>(128 + (d * 127) / 255));
            }
            setPixel(canvas, x0 + x, y0 + y, colour);
        }
}

// The mask boundary: pixels inside the mask with a 4-neighbour in the panel outside it.
void drawOutline(Canvas& canvas, const ViewLayout& layout, int row, int column, const float* mask, const int* point)
{
    const PanelPixels panel{layout, column, point};
    const int w = layout.columnWidth[column], h = layout.columnHeight[column];
    // The mask is sampled once per panel pixel before the edge test, so neighbours are compared at
    // pixel resolution. The outline is therefore one pixel wide even when a voxel covers several
    // pixels.
    std::vector<unsigned char> inside(size_t(w) * size_t(h));
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            inside[size_t(y) * w + x] = mask[panel.voxel(x, y)] > 0.0f;
    const int x0 = layout.columnX[column], y0 = viewRowY(layout, row);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            if (!inside[size_t(y) * w + x])
                continue;
            // Neighbours beyond the panel border do not count as outside, so a mask that runs off
            // the panel gets no line along that border.
            const bool edge = (x > 0 && !inside[size_t(y) * w + x - 1]) || (x + 1 < w && !inside[size_t(y) * w + x + 1]) ||
                              (y > 0 && !inside[size_t(y - 1) * w + x]) || (y + 1 < h && !inside[size_t(y + 1) * w + x]);
            if (edge)
                setPixel(canvas, x0 + x, y0 + y, viewOutlineColour);
        }
}

int crossArm(const ViewLayout& layout) { return std::max(5, layout.scale); }

void drawCross(Canvas& canvas, int cx, int cy, int arm, Rgb colour)
{
    // Both dark bars go down before the coloured ones; otherwise the second shadow would cut
    // through the first coloured bar. With arm 5 a coloured bar is 11 pixels long inside a 13 by 3
    // shadow.
    fillRect(canvas, cx - arm - 1, cy - 1, 2 * arm + 3, 3, shadow);
    fillRect(canvas, cx - 1, cy - arm - 1, 3, 2 * arm + 3, shadow);
    fillRect(canvas, cx - arm, cy, 2 * arm + 1, 1, colour);
    fillRect(canvas, cx, cy - arm, 1, 2 * arm + 1, colour);
}

bool finitePosition(const float p[3]) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// Landmark l of a set in planes of count.
void position(const std::vector<float>& planes, int count, int l, float p[3])
{
    // The coordinates are stored as one block per axis, not as triples: with count 10, landmark 3
    // is read from entries 3, 13 and 23.
    for (int a = 0; a < 3; a++)
        p[a] = planes[size_t(a) * count + l];
}

// Panel pixel of position p when it lies within 2 voxels of the slice and on
// the panel.
bool panelSpot(const ViewLayout& layout, int column, const int* point, const float p[3], int& x, int& y)
{
    // Positions are in voxel units, so a landmark can appear on several neighbouring slices and in
    // more than one column. The comparison is negated so that an unordered result would also
    // reject the landmark.
    if (!finitePosition(p) || !(std::fabs(p[cutAxis(column)] - float(point[cutAxis(column)])) <= 2.0f))
        return false;
    const int A = acrossAxis(column), B = downAxis(column);
    // Voxel centres sit at whole numbers, so the volume reaches from -0.5 to size - 0.5. Testing
    // this here keeps the pixel computed below from being placed off the panel, since
    // viewAxisPixel does not clamp.
    if (!(p[A] > -0.5f && p[A] < float(layout.size[A]) - 0.5f && p[B] > -0.5f && p[B] < float(layout.size[B]) - 0.5f))
        return false;
    x = viewAxisPixel(layout, A, p[A]);
    y = viewAxisPixel(layout, B, p[B]);
    return true;
}

// Crosses of one set in the three panels of a row; returns how many.
int drawMarks(Canvas& canvas, const ViewLayout& layout, int row, const int* point, const std::vector<float>& planes,
              int count, Rgb colour, const std::vector<float>* error)
{
    // An empty vector stands for a set that was not supplied, whatever count says; reading it with
    // position would run out of bounds.
    if (planes.empty())
        return 0;
    int drawn = 0;
    for (int column = 0; column < 3; column++) {
        const int x0 = layout.columnX[column], y0 = viewRowY(layout, row);
        // Clipping to the panel cuts the arms of a cross near the border, which would otherwise
        // run into the next column or the labels.
        canvas.clip(x0, y0, layout.columnWidth[column], layout.columnHeight[column]);
        for (int l = 0; l < count; l++) {
            float p[3];
            position(planes, count, l, p);
            int x, y;
            if (!panelSpot(layout, column, point, p, x, y))
                continue;
            // A landmark without a finite error keeps the colour of its set, so it is still drawn.
            // When error is given it needs count entries.
            const Rgb c = error && std::isfinite((*error)[size_t(l)]) ? errorColour((*error)[size_t(l)]) : colour;
            drawCross(canvas, x0 + x, y0 + y, crossArm(layout), c);
            // Counts crosses, not landmarks: one that is near the slice in all three columns adds
            // 3.
            drawn++;
        }
    }
    canvas.unclip();
    return drawn;
}

// Lines from each predicted landmark near a slice to its true exhale position.
void drawErrorLines(Canvas& canvas, const ViewLayout& layout, int row, const int* point, const ViewLandmarks& marks)
{
    for (int column = 0; column < 3; column++) {
        const int x0 = layout.columnX[column], y0 = viewRowY(layout, row);
        const int A = acrossAxis(column), B = downAxis(column);
        canvas.clip(x0, y0, layout.columnWidth[column], layout.columnHeight[column]);
        for (int l = 0; l < marks.count; l++) {
            float p[3], e[3];
            position(marks.predicted, marks.count, l, p);
            position(marks.exhale, marks.count, l, e);
            int x, y;
            // The predicted end must be near the slice and on the panel, while the true end just
            // has to be finite. Its distance from the slice is ignored, so the line shows the
            // in-plane part of the error.
            if (!finitePosition(e) || !panelSpot(layout, column, point, p, x, y))
                continue;
            // Far ends are clamped to a few panels' width so the line stays short to draw.
            auto far = [&](int axis, float v) {
                // For an axis of 256 voxels the end is held within -1024 to 1024. This also bounds
                // the conversion to int in viewAxisPixel, which would be undefined for a huge
                // float.
                const float limit = 4.0f * float(layout.size[axis]);
                return viewAxisPixel(layout, axis, std::max(-limit, std::min(limit, v)));
            };
            drawLine(canvas, x0 + x, y0 + y, x0 + far(A, e[A]), y0 + far(B, e[B]), viewErrorLineColour);
        }
    }
    canvas.unclip();
}

// A letter on a dark square, readable on any gray.
void drawLetter(Canvas& canvas, int x, int y, char letter, int fontScale)
{
    // The square is one font unit larger on each side than the 5 by 7 unit glyph box that
    // viewLetterPlace reckons with.
    fillRect(canvas, x - fontScale, y - fontScale, 7 * fontScale, 9 * fontScale, shadow);
    drawText(canvas, x, y, std::string(1, letter), viewLetterColour, fontScale);
}

void drawOrientation(Canvas& canvas, const ViewLayout& layout, int row, int column, const NiftiGeometry& geometry)
{
    // The order must match the edge numbers of viewLetterPlace: left, right, top, bottom. Left and
    // top are where the voxel index falls, hence negative is true for them.
    const char letters[4] = {orientationLetter(geometry, acrossAxis(column), true),
                             orientationLetter(geometry, acrossAxis(column), false),
                             orientationLetter(geometry, downAxis(column), true),
                             orientationLetter(geometry, downAxis(column), false)};
    canvas.clip(layout.columnX[column], viewRowY(layout, row), layout.columnWidth[column],
                layout.columnHeight[column]);
    for (int edge = 0; edge < 4; edge++) {
        int x, y, fontScale;
        viewLetterPlace(layout, row, column, edge, x, y, fontScale);
        drawLetter(canvas, x, y, letters[edge], fontScale);
    }
    canvas.unclip();
}

std::string format(const char* pattern, double a, double b = 0.0)
{
    char text[128];
    // The pattern must take doubles. One that uses a single value ignores b, and text beyond 127
    // characters is cut off.
    snprintf(text, sizeof(text), pattern, a, b);
    return text;
}

// "axial k=147 z=-146.0 mm": plane, slice index and the slice's world position.
std::string planeLabel(int column, const ViewSettings& settings)
{
    static const char* planes[3] = {"axial", "coronal", "sagittal"};
    static const char indexNames[3] = {'i', 'j', 'k'};
    static const char worldNames[3] = {'x', 'y', 'z'};
    const int cut = cutAxis(column);
    const double* t = settings.geometry.toWorld;
    // Finds the world axis that the cut axis mostly runs along, by the largest absolute entry in
    // that column of the row-major matrix. A tie keeps the lower world axis.
    int world = 0;
    for (int c = 1; c < 3; c++)
        if (std::fabs(t[4 * c + cut]) > std::fabs(t[4 * world + cut]))
            world = c;
    // Evaluates the full matrix row at the point, translation included. For an oblique scan the
    // coordinate varies across the slice, and the label gives its value at the point.
    const double at = t[4 * world] * settings.point[0] + t[4 * world + 1] * settings.point[1] +
                      t[4 * world + 2] * settings.point[2] + t[4 * world + 3];
    return std::string(planes[column]) + " " + indexNames[cut] + "=" + std::to_string(settings.point[cut]) + "  " +
           worldNames[world] + "=" + format("%.1f mm", at);
}

void drawLabels(Canvas& canvas, const ViewLayout& layout, int row, const std::string& name,
                const ViewSettings& settings)
{
    const int y = viewLabelY(layout, row);
    for (int column = 0; column < 3; column++) {
        const int x = layout.columnX[column];
        // The width includes the gap, so long text may use it but is cut before the next column's
        // label begins.
        canvas.clip(x, y, layout.columnWidth[column] + layout.gap, layout.labelHeight);
        drawText(canvas, x, y + 2, name, textColour);
        drawText(canvas, x, y + 11, planeLabel(column, settings), dimTextColour);
    }
    canvas.unclip();
}

// A horizontal colour bar of width pixels, colour(t) for t 0..1 across.
template <typename Colour>
void drawBar(Canvas& canvas, int x, int y, int width, int height, Colour colour)
{
    // Dividing by width - 1 lets the last pixel column reach t = 1, so both ends of the scale are
    // shown; the max avoids dividing by zero for a bar one pixel wide.
    for (int dx = 0; dx < width; dx++)
        fillRect(canvas, x + dx, y, 1, height, colour(float(dx) / float(std::max(1, width - 1))));
}

// One legend line; returns the next item's x.
int legendText(Canvas& canvas, int x, int y, const std::string& text)
{
    return x + drawText(canvas, x, y + 4, text, textColour) + 14;
}

int legendCross(Canvas& canvas, int x, int y, Rgb colour, const std::string& text)
{
    drawCross(canvas, x + 5, y + 7, 4, colour);
    return legendText(canvas, x + 14, y, text);
}

// The conditions that advance y must agree with viewLegendLineCount, which sizes the canvas before
// this runs. A line added here but not there would fall below the bottom of the image and be
// clipped away.
void drawLegend(Canvas& canvas, const ViewLayout& layout, const ViewVolumes& volumes, const ViewSettings& settings,
                const ViewLandmarks* marks)
{
    const int x0 = layout.gap;
    int y = layout.legendY;
    canvas.clip(0, y, layout.width, layout.height - y);
    if (settings.checker > 0)
        legendText(canvas, x0, y,
                   "checkerboard: fixed on even squares of " + std::to_string(settings.checker) + " voxels");
    else
        legendText(canvas, x0, y, "differences: mid-gray equal, light = fixed brighter, dark = fixed darker");
    y += viewLegendLineHeight;
    const bool outline = volumes.mask && settings.outline;
    if (marks || outline) {
        int x = x0;
        // With errors present the inhale and predicted crosses are coloured per landmark, so their
        // legend samples use the zero-error colour and a note. The exhale crosses keep their fixed
        // colour.
        const bool byError = marks && !marks->error.empty();
        const std::string errorNote = byError ? " (colour: error)" : "";
        if (marks && !marks->inhale.empty())
            x = legendCross(canvas, x, y, byError ? errorColour(0.0f) : viewInhaleColour, "inhale, true" + errorNote);
        if (marks && !marks->exhale.empty())
            x = legendCross(canvas, x, y, viewExhaleColour, "exhale, true");
        if (marks && !marks->predicted.empty())
            x = legendCross(canvas, x, y, byError ? errorColour(0.0f) : viewPredictedColour, "predicted" + errorNote);
        if (marks && !marks->predicted.empty() && !marks->exhale.empty()) {
            drawLine(canvas, x, y + 7, x + 12, y + 7, viewErrorLineColour);
            x = legendText(canvas, x + 16, y, "error");
        }
        if (outline) {
            fillRect(canvas, x, y + 2, 11, 11, viewOutlineColour);
            fillRect(canvas, x + 1, y + 3, 9, 9, viewBackground);
            legendText(canvas, x + 15, y, "mask outline");
        }
        y += viewLegendLineHeight;
    }
    if (marks && !marks->error.empty()) {
        int x = legendText(canvas, x0, y, "landmark error:");
        drawText(canvas, x, y + 4, "0", textColour);
        drawBar(canvas, x + 9, y + 3, 120, 10, [](float t) { return errorColour(5.0f * t); });
        legendText(canvas, x + 135, y, ">= 5 mm");
        y += viewLegendLineHeight;
    }
    if (volumes.jacobian) {
        int x = legendText(canvas, x0, y, "Jacobian:");
        drawText(canvas, x, y + 4, "0.5", textColour);
        // The bar runs from 0.5 to 1.5, the range over which jacobianColour changes gradually,
        // which puts the value 1 in its middle. Values of 0 or less lie outside it and get their
        // own swatch below.
        drawBar(canvas, x + 21, y + 3, 120, 10, [](float t) { return jacobianColour(0.5f + t); });
        drawText(canvas, x + 21 + 57, y + 4, "1", shadow);
        x = legendText(canvas, x + 147, y, "1.5");
        fillRect(canvas, x, y + 3, 10, 10, jacobianColour(0.0f));
        legendText(canvas, x + 14, y, "<= 0 (folding)");
    }
    canvas.unclip();
}

}  // namespace

ViewLayout viewLayout(int m, int n, int o, const float voxelSize[3], int rows, int legendLines)
{
    ViewLayout l;
    l.size[0] = m, l.size[1] = n, l.size[2] = o;
    // Sizes are measured in units of the finest voxel, so the panels keep physical proportions
    // when the voxels are not cubes. The voxel sizes must be positive.
    const float finest = std::min(voxelSize[0], std::min(voxelSize[1], voxelSize[2]));
    double extent[3], largest = 0.0;  // in voxels of the finest size
    for (int a = 0; a < 3; a++) {
        extent[a] = double(l.size[a]) * double(voxelSize[a]) / double(finest);
        largest = std::max(largest, extent[a]);
    }
    // Whole-number zoom that brings the longest side to at least 200 pixels: 80 voxels give 2.5,
    // rounded up to 3, hence 240 pixels. The small subtraction stops rounding noise just above a
    // whole number from adding a step.
    l.scale = std::max(1, int(std::ceil(200.0 / largest - 1e-9)));
    double pixelsPerVoxel = l.scale;  // of the finest size
    // Holds the longest side to 2048 pixels, or to the largest voxel count if that is greater. For
    // 512 x 512 x 600 voxels of 0.5, 0.5 and 2.5 mm the long side would be 3000 pixels; it becomes
    // 2048 and the short ones 350. l.scale stays 1 in such a case.
    const double limit = std::max(2048, std::max(m, std::max(n, o)));
    if (largest * pixelsPerVoxel > limit)
        pixelsPerVoxel = limit / largest;
    for (int a = 0; a < 3; a++) {
        l.voxelPixels[a] = pixelsPerVoxel * double(voxelSize[a]) / double(finest);
        l.axisPixels[a] = std::max(1, int(std::lround(double(l.size[a]) * l.voxelPixels[a])));
    }
    l.gap = 4;
    l.titleHeight = 28;
    l.labelHeight = 20;
    for (int c = 0; c < 3; c++) {
        l.columnWidth[c] = l.axisPixels[acrossAxis(c)];
        l.columnHeight[c] = l.axisPixels[downAxis(c)];
    }
    // Column 2 needs no test of its own, because it shows the same axis downwards as column 1.
    l.rowHeight = std::max(l.columnHeight[0], l.columnHeight[1]);
    int x = l.gap;
    for (int c = 0; c < 3; c++) {
        l.columnX[c] = x;
        x += l.columnWidth[c] + l.gap;
    }
    l.rows = rows;
    l.width = x;
    l.legendLines = legendLines;
    // The legend starts where one more row would have its label. The gap, title, label and row
    // heights must be set before this call, as viewLabelY reads them.
    l.legendY = viewLabelY(l, rows);
    l.height = l.legendY + legendLines * viewLegendLineHeight + l.gap;
    return l;
}

int viewLabelY(const ViewLayout& layout, int row)
{
    return layout.gap + layout.titleHeight + layout.gap + row * (layout.labelHeight + layout.rowHeight + layout.gap);
}

int viewAxisPixel(const ViewLayout& layout, int axis, float p)
{
    // The half shifts from voxel centres to voxel edges. With 100 voxels on 300 pixels, position
    // 10 gives 31.5 and so pixel 31, the middle of the pixels 30 to 32 that viewAxisVoxel maps
    // back to voxel 10. floor keeps negative positions rounding downwards.
    return int(std::floor((double(p) + 0.5) * double(layout.axisPixels[axis]) / double(layout.size[axis])));
}

int viewAxisVoxel(const ViewLayout& layout, int axis, int pixel)
{
    // Samples at the pixel centre, so the nearest voxel is shown without interpolation, and some
    // voxels are skipped when the panel has fewer pixels than voxels.
    const int v = int((double(pixel) + 0.5) * double(layout.size[axis]) / double(layout.axisPixels[axis]));
    return std::min(layout.size[axis] - 1, std::max(0, v));
}

char orientationLetter(const NiftiGeometry& geometry, int axis, bool negative)
{
    static const char positive[3] = {'R', 'A', 'S'}, opposite[3] = {'L', 'P', 'I'};
    const double* t = geometry.toWorld;
    int world = 0;
    for (int c = 1; c < 3; c++)
        if (std::fabs(t[4 * c + axis]) > std::fabs(t[4 * world + axis]))
            world = c;
    // The sign of the matrix entry says which way a rising index goes, and negative reverses it.
    // An entry of -0.7 in the first row with negative true gives 'R': a falling index leads to the
    // patient's right.
    const bool towards = (t[4 * world + axis] > 0.0) != negative;
    return towards ? positive[world] : opposite[world];
}

void viewLetterPlace(const ViewLayout& layout, int row, int column, int edge, int& x, int& y, int& fontScale)
{
    const int w = layout.columnWidth[column], h = layout.columnHeight[column];
    fontScale = std::min(w, h) >= 120 ? 2 : 1;
    const int gw = 5 * fontScale, gh = 7 * fontScale, inset = 2 * fontScale;
    const int x0 = layout.columnX[column], y0 = viewRowY(layout, row);
    // The inset is two font units and drawLetter's dark square takes one of them, so one unit
    // remains between the square and the panel border.
    switch (edge) {
    case 0: x = x0 + inset, y = y0 + (h - gh) / 2; break;
    case 1: x = x0 + w - inset - gw, y = y0 + (h - gh) / 2; break;
    case 2: x = x0 + (w - gw) / 2, y = y0 + inset; break;
    default: x = x0 + (w - gw) / 2, y = y0 + h - inset - gh; break;
    }
}

unsigned char windowGray(float v, float low, float high)
{
    // Needs high above low. With a window from -1000 to 200, the value -400 gives 0.5 and so gray
    // 128.
    float t = (v - low) / (high - low);
    if (!(t > 0.0f))
        return 0;  // NaN too
    if (t >= 1.0f)
        return 255;
    return static_cast<unsigned char>(std::lround(t * 255.0f));
}

Rgb jacobianColour(float j)
{
    const Rgb blue = {40, 90, 255}, white = {255, 255, 255}, red = {230, 30, 30};
    if (!std::isfinite(j))
        return viewBackground;
    if (j <= 0.0f)
        return {255, 230, 0};
    // Blue up to 0.5, white at 1 and red from 1.5 on. A value of 0.75 is halfway from blue to
    // white, (148, 173, 255).
    if (j < 1.0f)
        return mix(blue, white, std::max(0.0f, (j - 0.5f) / 0.5f));
    return mix(white, red, std::min(1.0f, (j - 1.0f) / 0.5f));
}

Rgb errorColour(float mm)
{
    const Rgb green = {0, 200, 60}, yellow = {255, 230, 0}, red = {230, 20, 20};
    // Green at 0, yellow at 2.5 and red from 5 mm on. A NaN would also come out red, because
    // std::min returns its first argument then; drawMarks tests for finite errors before calling.
    const float t = std::max(0.0f, std::min(1.0f, mm / 5.0f));
    return t < 0.5f ? mix(green, yellow, t / 0.5f) : mix(yellow, red, (t - 0.5f) / 0.5f);
}

void maskCentre(const float* mask, int m, int n, int o, int point[3])
{
    double sum[3] = {0, 0, 0};
    int64_t count = 0;
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++)
                if (mask[i + int64_t(m) * (j + int64_t(n) * k)] > 0.0f) {
                    sum[0] += i;
                    sum[1] += j;
                    sum[2] += k;
                    count++;
                }
    const int size[3] = {m, n, o};
    // Rounds the mean voxel position of the mask, or takes the middle of the volume when the mask
    // is empty. With two separate regions the mean can fall between them, outside the mask.
    for (int a = 0; a < 3; a++)
        point[a] = count > 0 ? int(std::lround(sum[a] / double(count))) : size[a] / 2;
}

int lungSliceI(const float* volume, bool isMask, int m, int n, int o)
{
    const float dense = -400.0f;
    // Body extent of every line along i (per j, k) and along j (per i, k).
    std::vector<int> firstI(size_t(n) * o, m), lastI(size_t(n) * o, -1);
    // Lines start with an empty range, first at the size and last at -1, so a line without dense
    // voxels can contain no lung in the test below.
    std::vector<int> firstJ(size_t(m) * o, n), lastJ(size_t(m) * o, -1);
    if (!isMask)
        for (int k = 0; k < o; k++)
            for (int j = 0; j < n; j++)
                for (int i = 0; i < m; i++)
                    if (volume[i + int64_t(m) * (j + int64_t(n) * k)] >= dense) {
                        const size_t lineI = size_t(j) + size_t(n) * k, lineJ = size_t(i) + size_t(m) * k;
                        firstI[lineI] = std::min(firstI[lineI], i);
                        lastI[lineI] = std::max(lastI[lineI], i);
                        firstJ[lineJ] = std::min(firstJ[lineJ], j);
                        lastJ[lineJ] = std::max(lastJ[lineJ], j);
                    }
    double sum[2] = {0, 0};
    int64_t count[2] = {0, 0};
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                const float v = volume[i + int64_t(m) * (j + int64_t(n) * k)];
                bool lung;
                if (isMask) {
                    lung = v > 0.0f;
                } else {
                    const size_t lineI = size_t(j) + size_t(n) * k, lineJ = size_t(i) + size_t(m) * k;
                    // Low values count as lung only strictly between dense voxels along both i and
                    // j, which leaves out the air around the body.
                    lung = v < dense && i > firstI[lineI] && i < lastI[lineI] && j > firstJ[lineJ] && j < lastJ[lineJ];
                }
                if (lung) {
                    // The halves are averaged separately, since a common mean over two lungs would
                    // land between them. The half with more voxels decides, and a tie goes to the
                    // lower one.
                    const int half = 2 * i < m ? 0 : 1;
                    sum[half] += i;
                    count[half]++;
                }
            }
    const int half = count[1] > count[0] ? 1 : 0;
    if (count[half] == 0)
        return m / 2;
    return int(std::lround(sum[half] / double(count[half])));
}

int viewRowCount(const ViewVolumes& volumes) { return int(figureRows(volumes, 0).size()); }

int viewLegendLineCount(const ViewVolumes& volumes, const ViewSettings& settings, const ViewLandmarks* marks)
{
    // Mirrors the conditions in drawLegend: one line for the comparison rows, then one each for
    // marks or outline, the error scale and the Jacobian scale.
    return 1 + ((marks || (volumes.mask && settings.outline)) ? 1 : 0) + (marks && !marks->error.empty() ? 1 : 0) +
           (volumes.jacobian ? 1 : 0);
}

Canvas renderFigure(const ViewVolumes& volumes, const ViewSettings& settings, const ViewLandmarks* marks,
                    ViewMarkCounts& counts)
{
    const std::vector<FigureRow> rows = figureRows(volumes, settings.checker);
    const ViewLayout layout = viewLayout(volumes.m, volumes.n, volumes.o, settings.geometry.voxelSize,
                                         int(rows.size()), viewLegendLineCount(volumes, settings, marks));
    Canvas canvas(layout.width, layout.height, viewBackground);
    drawText(canvas, layout.gap, layout.gap, settings.title, textColour, 2);
    drawText(canvas, layout.gap, layout.gap + 18, settings.subtitle, dimTextColour);
    for (size_t r = 0; r < rows.size(); r++) {
        drawLabels(canvas, layout, int(r), rows[r].name, settings);
        for (int column = 0; column < 3; column++) {
            drawPanel(canvas, layout, int(r), column, rows[r], volumes, settings);
            if (r == 0 && volumes.mask && settings.outline)
                drawOutline(canvas, layout, 0, column, volumes.mask, settings.point);
            drawOrientation(canvas, layout, int(r), column, settings.geometry);
        }
    }
    counts = ViewMarkCounts();
    if (marks) {
        // Marks are drawn after the panels, which would otherwise paint over them. The error lines
        // come before the crosses of row 1 so that the crosses stay visible, with predicted on top
        // where it meets exhale.
        const std::vector<float>* error = marks->error.empty() ? nullptr : &marks->error;
        counts.inhale = drawMarks(canvas, layout, 0, settings.point, marks->inhale, marks->count, viewInhaleColour,
                                  error);
        if (!marks->predicted.empty() && !marks->exhale.empty())
            drawErrorLines(canvas, layout, 1, settings.point, *marks);
        counts.exhale = drawMarks(canvas, layout, 1, settings.point, marks->exhale, marks->count, viewExhaleColour,
                                  nullptr);
        counts.predicted = drawMarks(canvas, layout, 1, settings.point, marks->predicted, marks->count,
                                     viewPredictedColour, error);
    }
    drawLegend(canvas, layout, volumes, settings, marks);
    return canvas;
}

bool writePng(const std::string& path, const std::vector<unsigned char>& rgb, int width, int height)
{
    // libpng's simplified API expects the structure zeroed, with the version set, before the first
    // call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t bytes = 0;
    // The null buffer makes this call compute the encoded size alone. The row stride of 0 means
    // tightly packed rows, so rgb must hold 3 * width * height bytes.
    if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, rgb.data(), 0, nullptr)) {
        printf("File error. Could not write file %s: %s.\n", path.c_str(), image.message);
        return false;
    }
    std::vector<unsigned char> encoded(bytes);
    if (!png_image_write_to_memory(&image, encoded.data(), &bytes, 0, rgb.data(), 0, nullptr)) {
        printf("File error. Could not write file %s: %s.\n", path.c_str(), image.message);
        return false;
    }
    // Writes bytes rather than the vector's size, because the second call sets it to the length
    // actually encoded. A failed write is passed on as the return value.
    return writeFileAtomically(path, {{encoded.data(), size_t(bytes)}}, false);
}
