// vorlithview: a PNG of orthogonal slices of the fixed, moving and warped
// volumes with their differences, to check a registration at a glance.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli.h"
#include "image.h"
#include "qaview.h"

namespace {

struct ViewOptions {
    std::string fixed, moving, warped, mask, output;
    float low = -1000.0f, high = 200.0f;
    bool pointGiven = false;
    int point[3] = {0, 0, 0};
    int checker = 0;
};

const std::vector<std::string> usage = {
    "=============================================================================",
    "Usage (required input arguments):",
    "./vorlithview -F fixed.nii.gz -M moving.nii.gz -P view.png",
    "optional parameters:",
    " -W <warped moving volume> (adds its row and the comparison after registration)",
    " -m <mask of the fixed volume> (its centre of mass is the default point)",
    " -w <intensity window low,high> (default -1000,200)",
    " -p <point i,j,k the slices go through> (default mask centre, else volume centre)",
    " -c <checkerboard square in voxels> (default 0: differences)",
    "=============================================================================",
};

ViewOptions parseViewArguments(int argc, char** argv)
{
    ViewOptions opt;
    auto name = [](std::string& target) { return [&target](const char* v) { target = v; }; };
    std::vector<CliOption> table = {
        {'F', true, true, "fixed volume", name(opt.fixed)},
        {'M', true, true, "moving volume", name(opt.moving)},
        {'P', true, true, "PNG to write", name(opt.output)},
        {'W', false, true, "warped volume", name(opt.warped)},
        {'m', false, true, "mask of the fixed volume", name(opt.mask)},
        {'w', false, false, "intensity window",
         [&opt](const char* v) {
             char end;
             if (sscanf(v, "%f,%f%c", &opt.low, &opt.high, &end) != 2 || !std::isfinite(opt.low) ||
                 !std::isfinite(opt.high) || !(opt.low < opt.high))
                 refuseOption(std::string("Invalid window for -w: ") + v +
                              "; give low,high with low < high, e.g. -1000,200.");
         }},
        {'p', false, false, "point of the slices",
         [&opt](const char* v) {
             char end;
             if (sscanf(v, "%d,%d,%d%c", &opt.point[0], &opt.point[1], &opt.point[2], &end) != 3)
                 refuseOption(std::string("Invalid point for -p: ") + v + "; give three voxel indices i,j,k.");
             opt.pointGiven = true;
         }},
        {'c', false, false, "checkerboard square",
         [&opt](const char* v) {
             char* end;
             long c = strtol(v, &end, 10);
             if (end == v || *end != '\0' || c < 0 || c > 100000)
                 refuseOption(std::string("Invalid checkerboard square for -c: ") + v +
                              "; give a whole number of voxels (0 for differences).");
             opt.checker = int(c);
         }},
    };
    parseCommandLine(argc, argv, 6, usage, table, 3);
    return opt;
}

// Reads a volume that must lie on the fixed volume's grid.
Image readOnGrid(const std::string& path, const Image& fixed)
{
    Image image = readImage(path);
    if (image.m != fixed.m || image.n != fixed.n || image.o != fixed.o) {
        printf("File error. %s has dimensions %dx%dx%d but the fixed volume has %dx%dx%d; the views need one grid. "
               "Exiting.\n",
               path.c_str(), image.m, image.n, image.o, fixed.m, fixed.n, fixed.o);
        exit(1);
    }
    return image;
}

}  // namespace

int main(int argc, char** argv)
{
    ViewOptions opt = parseViewArguments(argc, argv);
    Image fixed = readImage(opt.fixed);
    Image moving = readOnGrid(opt.moving, fixed);
    Image warped;
    if (!opt.warped.empty())
        warped = readOnGrid(opt.warped, fixed);

    int point[3];
    if (opt.pointGiven) {
        const int size[3] = {fixed.m, fixed.n, fixed.o};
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
        point[0] = fixed.m / 2, point[1] = fixed.n / 2, point[2] = fixed.o / 2;
    }

    ViewLayout layout = viewLayout(fixed.m, fixed.n, fixed.o, warped.data ? 5 : 3);
    std::vector<unsigned char> rgb = renderView(layout, fixed.data, moving.data, warped.data, fixed.m, fixed.n,
                                                fixed.o, point, opt.low, opt.high, opt.checker);
    if (!writePng(opt.output, rgb, layout.width, layout.height))
        return 1;
    printf("Slices through voxel %d,%d,%d, window %.1f..%.1f.\n", point[0], point[1], point[2], opt.low, opt.high);
    printf("File %s written (%dx%d pixels).\n", opt.output.c_str(), layout.width, layout.height);
    delete[] fixed.data;
    delete[] moving.data;
    delete[] warped.data;
    return 0;
}
