// vorlithview: a PNG of orthogonal slices of the fixed, moving and warped
// volumes with their differences, to check a registration at a glance.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "fail.h"
#include "image.h"
#include "qaview.h"
#include "viewoptions.h"

namespace {

// Reads a volume that must lie on the fixed volume's grid.
Image readOnGrid(const std::string& path, const Image& fixed)
{
    Image image = readImage(path);
    // The same grid means equal voxel counts along all three axes: one m, n, o and one point index
    // every volume when the views are drawn.
    if (image.m != fixed.m || image.n != fixed.n || image.o != fixed.o) {
        printf("File error. %s has dimensions %dx%dx%d but the fixed volume has %dx%dx%d; the views need one grid. "
               "Exiting.\n",
               path.c_str(), image.m, image.n, image.o, fixed.m, fixed.n, fixed.o);
        endProgram(1);
    }
    return image;
}

}  // namespace

int main(int argc, char** argv)
{
    ViewOptions opt = vorlithview::parseArguments(argc, argv);
    // The fixed volume is read first because its size is what the other volumes and the point are
    // checked against.
    Image fixed = readImage(opt.fixed);
    Image moving = readOnGrid(opt.moving, fixed);
    // Without a warped volume this stays a default Image, whose data pointer then picks 3 over 5
    // for the layout.
    Image warped;
    if (!opt.warped.empty())
        warped = readOnGrid(opt.warped, fixed);

    int point[3];
    // A given point wins over the mask, which is then not even read; the grid's middle is the last
    // resort.
    if (opt.pointGiven) {
        const int size[3] = {fixed.m, fixed.n, fixed.o};
        // Indices count from 0, so an axis of 256 voxels takes 0 to 255.
        for (int a = 0; a < 3; a++)
            if (opt.point[a] < 0 || opt.point[a] >= size[a])
                refuseOption("Point " + std::to_string(opt.point[0]) + "," + std::to_string(opt.point[1]) + "," +
                             std::to_string(opt.point[2]) + " given to -p lies outside the " +
                             std::to_string(fixed.m) + "x" + std::to_string(fixed.n) + "x" + std::to_string(fixed.o) +
                             " grid.");
        for (int a = 0; a < 3; a++)
            point[a] = opt.point[a];
    } else if (!opt.mask.empty()) {
        Image mask = readOnGrid(opt.mask, fixed);
        maskCentre(mask.data, mask.m, mask.n, mask.o, point);
        delete[] mask.data;
    } else {
        // Integer division keeps this inside the grid: 5 voxels give index 2, and 4 also give 2,
        // the upper of the two middle ones.
        point[0] = fixed.m / 2, point[1] = fixed.n / 2, point[2] = fixed.o / 2;
    }

    ViewLayout layout = viewLayout(fixed.m, fixed.n, fixed.o, warped.data ? 5 : 3);
    std::vector<unsigned char> rgb = renderView(layout, fixed.data, moving.data, warped.data, fixed.m, fixed.n,
                                                fixed.o, point, opt.low, opt.high, opt.checker);
    // The result is held until the volumes are released, so a failed write frees them too before
    // ending with status 1.
    bool written = writePng(opt.output, rgb, layout.width, layout.height);
    delete[] fixed.data;
    delete[] moving.data;
    delete[] warped.data;
    if (!written)
        return 1;
    printf("Slices through voxel %d,%d,%d, window %.1f..%.1f.\n", point[0], point[1], point[2], opt.low, opt.high);
    printf("File %s written (%dx%d pixels).\n", opt.output.c_str(), layout.width, layout.height);
    return 0;
}
