// Rendering of the registration figure and PNG output through libpng.
#include "qaview.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "io/image.h"

namespace {

// Voxel of volume at the panel's in-plane voxel (a across, b down).
int64_t panelVoxel(int column, int a, int b, int m, int n, const int point[3])
{
    int i, j, k;
    if (column == 0) {
        i = a, j = b, k = point[2];
    } else if (column == 1) {
        i = a, j = point[1], k = b;
    } else {
        i = point[0], j = a, k = b;
    }
    return i + int64_t(m) * (j + int64_t(n) * k);
}

int panelHeight(int column, int n, int o) { return column == 0 ? n : o; }

void fillGray(std::vector<unsigned char>& rgb, int width, int x, int y, int scale, unsigned char gray)
{
    for (int dy = 0; dy < scale; dy++) {
        unsigned char* p = &rgb[(size_t(y + dy) * size_t(width) + size_t(x)) * 3];
        for (int dx = 0; dx < 3 * scale; dx++)
            p[dx] = gray;
    }
}

}  // namespace

ViewLayout viewLayout(int m, int n, int o, int rows)
{
    ViewLayout l;
    int largest = std::max(m, std::max(n, o));
    l.scale = std::max(1, (200 + largest - 1) / largest);
    l.gap = 4;
    l.rowHeight = std::max(n, o) * l.scale;
    l.columnWidth[0] = m * l.scale;
    l.columnWidth[1] = m * l.scale;
    l.columnWidth[2] = n * l.scale;
    int x = l.gap;
    for (int c = 0; c < 3; c++) {
        l.columnX[c] = x;
        x += l.columnWidth[c] + l.gap;
    }
    l.rows = rows;
    l.width = x;
    l.height = l.gap + rows * (l.rowHeight + l.gap);
    return l;
}

unsigned char windowGray(float v, float low, float high)
{
    float t = (v - low) / (high - low);
    if (!(t > 0.0f))
        return 0;  // NaN too
    if (t >= 1.0f)
        return 255;
    return static_cast<unsigned char>(std::lround(t * 255.0f));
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
    for (int a = 0; a < 3; a++)
        point[a] = count > 0 ? int(std::lround(sum[a] / double(count))) : size[a] / 2;
}

std::vector<unsigned char> renderView(const ViewLayout& layout, const float* fixed, const float* moving,
                                      const float* warped, int m, int n, int o, const int point[3], float low,
                                      float high, int checker)
{
    std::vector<unsigned char> rgb(size_t(layout.width) * size_t(layout.height) * 3);
    for (size_t p = 0; p < rgb.size(); p += 3)
        for (int c = 0; c < 3; c++)
            rgb[p + size_t(c)] = viewBackground[c];

    // Each row is a volume, or a comparison of the fixed volume with one.
    std::vector<std::pair<const float*, bool>> rows = {{fixed, false}, {moving, false}};
    if (warped)
        rows.push_back({warped, false});
    rows.push_back({moving, true});
    if (warped)
        rows.push_back({warped, true});

    const int s = layout.scale;
    for (size_t r = 0; r < rows.size() && int(r) < layout.rows; r++) {
        const float* volume = rows[r].first;
        bool compare = rows[r].second;
        int y0 = viewRowY(layout, int(r));
        for (int column = 0; column < 3; column++) {
            int across = layout.columnWidth[column] / s, down = panelHeight(column, n, o);
            for (int b = 0; b < down; b++)
                for (int a = 0; a < across; a++) {
                    int64_t x = panelVoxel(column, a, b, m, n, point);
                    unsigned char gray;
                    if (!compare) {
                        gray = windowGray(volume[x], low, high);
                    } else if (checker > 0) {
                        bool even = (a / checker + b / checker) % 2 == 0;
                        gray = windowGray(even ? fixed[x] : volume[x], low, high);
                    } else {
                        int d = int(windowGray(fixed[x], low, high)) - int(windowGray(volume[x], low, high));
                        gray = static_cast<unsigned char>(128 + (d * 127) / 255);
                    }
                    fillGray(rgb, layout.width, layout.columnX[column] + a * s, y0 + b * s, s, gray);
                }
        }
    }
    return rgb;
}

int drawLandmarks(std::vector<unsigned char>& rgb, const ViewLayout& layout, int row, const float* positions,
                  int count, int m, int n, int o, const int point[3])
{
    const int s = layout.scale;
    const int arm = std::max(3, s);  // pixels each side of the centre
    const int y0 = viewRowY(layout, row);
    int drawn = 0;
    for (int column = 0; column < 3; column++) {
        // In-plane axes (across, down) and the axis the slice cuts.
        const int across = column == 2 ? 1 : 0, down = column == 0 ? 1 : 2, cut = 2 - column;
        const int width = column == 2 ? n : m, height = panelHeight(column, n, o);
        for (int l = 0; l < count; l++) {
            const float p[3] = {positions[l], positions[count + l], positions[2 * count + l]};
            if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
                continue;
            if (!(std::fabs(p[cut] - float(point[cut])) <= 2.0f))
                continue;
            const long a = std::lround(p[across]), b = std::lround(p[down]);
            if (a < 0 || a >= width || b < 0 || b >= height)
                continue;
            const int cx = int(a) * s + s / 2, cy = int(b) * s + s / 2;  // panel pixels
            const int panelWidth = width * s, panelHeightPixels = height * s;
            for (int d = -arm; d <= arm; d++) {
                const int xy[2][2] = {{cx + d, cy}, {cx, cy + d}};
                for (const auto& q : xy) {
                    if (q[0] < 0 || q[0] >= panelWidth || q[1] < 0 || q[1] >= panelHeightPixels)
                        continue;
                    unsigned char* pixel =
                        &rgb[(size_t(y0 + q[1]) * size_t(layout.width) + size_t(layout.columnX[column] + q[0])) * 3];
                    for (int c = 0; c < 3; c++)
                        pixel[c] = viewLandmarkColour[c];
                }
            }
            drawn++;
        }
    }
    return drawn;
}

bool writePng(const std::string& path, const std::vector<unsigned char>& rgb, int width, int height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t bytes = 0;
    if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, rgb.data(), 0, nullptr)) {
        printf("File error. Could not write file %s: %s.\n", path.c_str(), image.message);
        return false;
    }
    std::vector<unsigned char> encoded(bytes);
    if (!png_image_write_to_memory(&image, encoded.data(), &bytes, 0, rgb.data(), 0, nullptr)) {
        printf("File error. Could not write file %s: %s.\n", path.c_str(), image.message);
        return false;
    }
    return writeFileAtomically(path, {{encoded.data(), size_t(bytes)}}, false);
}
