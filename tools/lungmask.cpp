// Lung segmentation by threshold, connected regions and hole filling.
#include "lungmask.h"

#include <algorithm>
#include <vector>

#include "volume/grid.h"

namespace {

// One-axis maximum (dilate) or minimum (erode) over a window of 2*radius+1
// voxels; positions outside the array count as 0.
void morphAxis(std::vector<uint8_t>& v, int m, int n, int o, int axis, int radius, bool dilate)
{
    const int sizes[3] = {m, n, o};
    const int64_t strides[3] = {1, m, int64_t(m) * n};
    const int len = sizes[axis], a1 = (axis + 1) % 3, a2 = (axis + 2) % 3;
    const int64_t stride = strides[axis];
    // Each line is copied out before filtering, because writing results in place would feed
    // already filtered voxels into the windows that follow.
    std::vector<uint8_t> line(static_cast<size_t>(len));
    for (int c2 = 0; c2 < sizes[a2]; c2++)
        for (int c1 = 0; c1 < sizes[a1]; c1++) {
            int64_t start = c1 * strides[a1] + c2 * strides[a2];
            for (int t = 0; t < len; t++)
                line[size_t(t)] = v[size_t(start + t * stride)];
            for (int t = 0; t < len; t++) {
                uint8_t value = dilate ? 0 : 1;
                for (int d = -radius; d <= radius; d++) {
                    int s = t + d;
                    // Counting positions beyond the ends as 0 makes erosion clear the outer radius
                    // voxels of a line: with radius 2, five ones in a row keep only the middle
                    // one. The closing pads its volume because of this.
                    uint8_t sample = (s < 0 || s >= len) ? 0 : line[size_t(s)];
                    value = dilate ? std::max(value, sample) : std::min(value, sample);
                }
                v[size_t(start + t * stride)] = value;
            }
        }
}

// Closing with a cube of side 2*radius+1 as if the volume went on beyond its
// faces: a margin of radius voxels takes the dilation, so regions cut by the
// crop box are neither eaten from its faces nor grown onto them.
void closing(std::vector<uint8_t>& v, int m, int n, int o, int radius)
{
    const Grid grid{m, n, o}, paddedGrid{m + 2 * radius, n + 2 * radius, o + 2 * radius};
    const int pm = paddedGrid.m, pn = paddedGrid.n, po = paddedGrid.o;
    std::vector<uint8_t> padded(size_t(paddedGrid.voxelCount()), 0);
    auto at = [&](int i, int j, int k) { return voxelIndex(i + radius, j + radius, k + radius, paddedGrid); };
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++)
                padded[at(i, j, k)] = v[voxelIndex(i, j, k, grid)];
    // A maximum over a cube splits into maxima along the three axes, so three line passes do the
    // work of the full window. All dilations must be done before the first erosion, or the result
    // is no longer a closing.
    for (int axis = 0; axis < 3; axis++)
        morphAxis(padded, pm, pn, po, axis, radius, true);
    // For every voxel of the original volume the erosion window stays inside the padded array, so
    // the zeros beyond its ends only eat the margin.
    for (int axis = 0; axis < 3; axis++)
        morphAxis(padded, pm, pn, po, axis, radius, false);
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++)
                v[voxelIndex(i, j, k, grid)] = padded[at(i, j, k)];
}

// Sets every background pixel of each axial slice that cannot reach the
// slice's edge through background (4-connected).
void fillSliceHoles(std::vector<uint8_t>& v, int m, int n, int o)
{
    std::vector<uint8_t> outside(size_t(m) * n);
    std::vector<int> stack;
    for (int k = 0; k < o; k++) {
        uint8_t* slice = v.data() + int64_t(k) * m * n;
        std::fill(outside.begin(), outside.end(), 0);
        stack.clear();
        // Pixels are marked when pushed, not when popped, so each enters the stack at most once,
        // and corners seeded from two edges do no harm.
        auto seed = [&](int i, int j) {
            int p = i + m * j;
            if (!slice[p] && !outside[size_t(p)]) {
                outside[size_t(p)] = 1;
                stack.push_back(p);
            }
        };
        for (int i = 0; i < m; i++)
            seed(i, 0), seed(i, n - 1);
        for (int j = 0; j < n; j++)
            seed(0, j), seed(m - 1, j);
        while (!stack.empty()) {
            int p = stack.back();
            stack.pop_back();
            int i = p % m, j = p / m;
            if (i > 0)
                seed(i - 1, j);
            if (i + 1 < m)
                seed(i + 1, j);
            if (j > 0)
                seed(i, j - 1);
            if (j + 1 < n)
                seed(i, j + 1);
        }
        // Lung pixels are never marked outside, so this keeps them at 1 and adds just the enclosed
        // background.
        for (int p = 0; p < m * n; p++)
            if (!outside[size_t(p)])
                slice[p] = 1;
    }
}

}  // namespace

int64_t lungMask(const float* hu, int m, int n, int o, float* mask)
{
    const Grid grid{m, n, o};
    const int64_t total = grid.voxelCount();
    const int64_t plane = int64_t(m) * n;
    // Label the 6-connected regions of air-like voxels.
    std::vector<int> label(static_cast<size_t>(total), -1);
    std::vector<int64_t> size, contact;
    std::vector<int64_t> stack;
    for (int64_t start = 0; start < total; start++) {
        // The negated comparison also skips NaN, which then stays unlabelled and can join the mask
        // only through closing or filling.
        if (!(hu[start] < lungMaskThreshold) || label[size_t(start)] >= 0)
            continue;
        int id = int(size.size());
        size.push_back(0);
        contact.push_back(0);
        label[size_t(start)] = id;
        stack.push_back(start);
        while (!stack.empty()) {
            int64_t x = stack.back();
            stack.pop_back();
            const auto [i, j, k] = voxelCoordinates(x, grid);
            size[size_t(id)]++;
            // Contact with the first and last k is not counted, so a lung cut off at the top or
            // bottom of the volume stays a candidate. A voxel on two side faces counts once.
            if (i == 0 || i == m - 1 || j == 0 || j == n - 1)
                contact[size_t(id)]++;
            // Neighbours beyond the grid become -1. Without the tests, x - 1 at i = 0 would be the
            // last voxel of the previous row, and regions would leak around the volume.
            const int64_t neighbours[6] = {i > 0 ? x - 1 : -1,     i + 1 < m ? x + 1 : -1,
                                           j > 0 ? x - m : -1,     j + 1 < n ? x + m : -1,
                                           k > 0 ? x - plane : -1, k + 1 < o ? x + plane : -1};
            for (int64_t y : neighbours)
                if (y >= 0 && label[size_t(y)] < 0 && hu[y] < lungMaskThreshold) {
                    label[size_t(y)] = id;
                    stack.push_back(y);
                }
        }
    }
    // The lungs: the largest regions that are not outside air.
    const int64_t minimum = std::max<int64_t>(27, total / 2000);
    int first = -1, second = -1;
    for (int id = 0; id < int(size.size()); id++) {
        // The 1% test is in integers: a region of 5000 voxels passes with 50 contacts and fails
        // with 51.
        if (size[size_t(id)] < minimum || contact[size_t(id)] * 100 > size[size_t(id)])
            continue;
        // The old largest region moves down to second before it is replaced; otherwise the second
        // lung would be lost whenever the larger one has the higher label.
        if (first < 0 || size[size_t(id)] > size[size_t(first)])
            second = first, first = id;
        else if (second < 0 || size[size_t(id)] > size[size_t(second)])
            second = id;
    }
    if (first < 0) {
        std::fill(mask, mask + total, 0.0f);
        return 0;
    }
    if (second >= 0 && size[size_t(second)] * 10 < size[size_t(first)])
        second = -1;
    std::vector<uint8_t> lung(static_cast<size_t>(total));
    // Unlabelled voxels hold -1, and so does second when there is a single lung, so without the
    // test for label >= 0 all tissue would count as lung.
    for (int64_t x = 0; x < total; x++)
        lung[size_t(x)] = label[size_t(x)] >= 0 && (label[size_t(x)] == first || label[size_t(x)] == second);
    // Closing comes first because it seals gaps up to four voxels wide in the lung's outline; the
    // holes behind them are then enclosed and the slice filling can reach them.
    closing(lung, m, n, o, 2);
    fillSliceHoles(lung, m, n, o);
    int64_t count = 0;
    for (int64_t x = 0; x < total; x++) {
        mask[x] = lung[size_t(x)];
        count += lung[size_t(x)];
    }
    return count;
}
