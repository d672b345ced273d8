// vorlithview through the real program: the PNG decodes to the documented
// layout, voxels land on their pixels, the window clamps, and bad input is
// refused with a message and a non-zero status.
#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "dataset/geometry.h"
#include "tools/qaview.h"
#include "testutil.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
};

Picture decodePng(const std::string& path)
{
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return picture;
    image.format = PNG_FORMAT_RGB;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
        picture.rgb.clear();
        return picture;
    }
    picture.width = int(image.width);
    picture.height = int(image.height);
    return picture;
}

class ViewProgram : public testing::Test {
protected:
    static const int m = 20, n = 16, o = 10;
    std::string dir;
    std::vector<float> fixed, moving;

    void SetUp() override
    {
        dir = makeTempDir();
        fixed.assign(size_t(m) * n * o, -1000.0f);
        moving.assign(fixed.size(), -1000.0f);
        fixed[index(3, 5, 7)] = 200.0f;    // bright voxel, white in the lung window
        fixed[index(4, 5, 7)] = -400.0f;   // half-way gray: (600 / 1200) * 255
        fixed[index(5, 5, 7)] = 3000.0f;   // beyond the window: clamps to white
        fixed[index(6, 5, 7)] = -3000.0f;  // below: black
        moving[index(3, 5, 7)] = -1000.0f;
        writeFloatVolume(dir + "/fixed.nii.gz", fixed, m, n, o);
        writeFloatVolume(dir + "/moving.nii.gz", moving, m, n, o);
    }
    void TearDown() override { removeTree(dir); }

    static size_t index(int i, int j, int k) { return size_t(i + m * (j + n * k)); }

    RunResult view(const std::string& arguments)
    {
        return runCommand(std::string(VORLITHVIEW_EXE) + " " + arguments);
    }
};

// Centre pixel of voxel (a across, b down) in panel (row, column).
std::pair<int, int> pixelOf(const ViewLayout& l, int row, int column, int a, int b)
{
    return {l.columnX[column] + a * l.scale + l.scale / 2, viewRowY(l, row) + b * l.scale + l.scale / 2};
}

}  // namespace

TEST_F(ViewProgram, LayoutVoxelsAndWindow)
{
    RunResult r = view("-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -P " + dir + "/v.png -p 3,5,7");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Slices through voxel 3,5,7, window -1000.0..200.0.\n"), std::string::npos) << r.out;
    Picture p = decodePng(dir + "/v.png");
    ViewLayout l = viewLayout(m, n, o, 3);
    EXPECT_EQ(l.scale, 10);  // largest side 20 voxels -> 200 pixels
    ASSERT_EQ(p.width, 4 + (20 * 10 + 4) * 2 + 16 * 10 + 4);
    ASSERT_EQ(p.height, 4 + 3 * (16 * 10 + 4));
    EXPECT_EQ(p.width, l.width);
    EXPECT_EQ(p.height, l.height);
    EXPECT_NE(r.out.find("File " + dir + "/v.png written (" + std::to_string(l.width) + "x" +
                         std::to_string(l.height) + " pixels).\n"),
              std::string::npos);

    // The bright voxel (3, 5, 7) is white in all three fixed panels: axial at
    // (i, j), coronal at (i, k), sagittal at (j, k); its neighbours are dark.
    const std::pair<int, int> spots[3] = {pixelOf(l, 0, 0, 3, 5), pixelOf(l, 0, 1, 3, 7), pixelOf(l, 0, 2, 5, 7)};
    for (const auto& spot : spots) {
        EXPECT_EQ(p.at(spot.first, spot.second)[0], 255);
        EXPECT_EQ(p.at(spot.first, spot.second)[2], 255);
    }
    auto gray = [&](int row, int column, int a, int b) {
        auto xy = pixelOf(l, row, column, a, b);
        return int(p.at(xy.first, xy.second)[1]);
    };
    EXPECT_EQ(gray(0, 0, 2, 5), 0);
    EXPECT_EQ(gray(0, 0, 3, 4), 0);
    EXPECT_EQ(gray(1, 0, 3, 5), 0);     // moving is dark there
    EXPECT_EQ(gray(0, 0, 4, 5), 128);   // -400 in -1000..200 -> 127.5 rounds to 128
    EXPECT_EQ(gray(0, 0, 5, 5), 255);   // clamped above
    EXPECT_EQ(gray(0, 0, 6, 5), 0);     // clamped below
    EXPECT_EQ(gray(2, 0, 3, 5), 255);   // difference: fixed brighter by the whole window
    EXPECT_EQ(gray(2, 0, 2, 5), 128);   // equal voxels are mid-gray
    // Background between panels and below the shorter coronal panel.
    EXPECT_EQ(p.at(1, 1)[2], viewBackground[2]);
    auto below = pixelOf(l, 0, 1, 0, 12);
    EXPECT_EQ(p.at(below.first, below.second)[0], viewBackground[0]);

    // A narrower window makes the gray voxel white; the axial panel is slice k.
    r = view("-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -P " + dir + "/v.png -p 3,5,7 -w -1000,-400");
    ASSERT_EQ(r.status, 0) << r.out;
    p = decodePng(dir + "/v.png");
    EXPECT_EQ(gray(0, 0, 4, 5), 255);
    r = view("-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -P " + dir + "/v.png -p 3,5,6");
    ASSERT_EQ(r.status, 0) << r.out;
    p = decodePng(dir + "/v.png");
    EXPECT_EQ(gray(0, 0, 3, 5), 0);
}

TEST_F(ViewProgram, WarpedRowsMaskCentreAndCheckerboard)
{
    std::vector<float> mask(fixed.size(), 0.0f);
    mask[index(2, 4, 6)] = 1.0f;
    mask[index(4, 6, 8)] = 1.0f;  // centre of mass (3, 5, 7)
    writeFloatVolume(dir + "/mask.nii.gz", mask, m, n, o);
    writeFloatVolume(dir + "/warped.nii.gz", fixed, m, n, o);
    RunResult r = view("-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -W " + dir + "/warped.nii.gz -m " +
                       dir + "/mask.nii.gz -P " + dir + "/v.png -c 2");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Slices through voxel 3,5,7,"), std::string::npos) << r.out;
    Picture p = decodePng(dir + "/v.png");
    ViewLayout l = viewLayout(m, n, o, 5);
    ASSERT_EQ(p.width, l.width);
    ASSERT_EQ(p.height, l.height);
    auto gray = [&](int row, int column, int a, int b) {
        auto xy = pixelOf(l, row, column, a, b);
        return int(p.at(xy.first, xy.second)[1]);
    };
    EXPECT_EQ(gray(2, 0, 3, 5), 255);  // warped row
    // Checkerboard of 2-voxel squares, fixed on even squares: axial (3, 5)
    // is square 1 + 2, odd; coronal (3, 7) is 1 + 3, even; sagittal (5, 7) odd.
    EXPECT_EQ(gray(3, 0, 3, 5), 0);
    EXPECT_EQ(gray(4, 0, 3, 5), 255);
    EXPECT_EQ(gray(3, 1, 3, 7), 255);
    EXPECT_EQ(gray(3, 2, 5, 7), 0);   // moving's square
    EXPECT_EQ(gray(4, 2, 5, 7), 255); // warped equals fixed

    // Without a mask the slices go through the volume's centre.
    r = view("-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -P " + dir + "/v.png");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Slices through voxel 10,8,5,"), std::string::npos) << r.out;
}

TEST_F(ViewProgram, UsageAndRefusedInput)
{
    const std::string F = " -F " + dir + "/fixed.nii.gz", M = " -M " + dir + "/moving.nii.gz",
                      P = " -P " + dir + "/out.png";
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    std::vector<unsigned char> garbage(100, 0x5a);
    writeNiftiFixture(dir + "/short.nii.gz", m, n, o, 16, garbage.data(), garbage.size());
    std::vector<float> small(8, 0.0f);
    writeFloatVolume(dir + "/small.nii.gz", small, 2, 2, 2);
    const std::vector<Case> cases = {
        {"-h", 255, "./vorlithview -F fixed.nii.gz -M moving.nii.gz -P view.png\n"},
        {"", 255, "Usage (required input arguments):\n"},
        {F + M + " -W w.nii.gz -m k.nii.gz", 255, "Missing argmuents (only 2 provided) use -h for help.\n"},
        {F + M + P + " -w 200,-1000", 255, "Invalid window for -w: 200,-1000; give low,high with low < high"},
        {F + M + P + " -w lung", 255, "Invalid window for -w: lung;"},
        {F + M + P + " -p 1,2", 255, "Invalid point for -p: 1,2;"},
        {F + M + P + " -p 20,0,0", 255, "Point 20,0,0 given to -p lies outside the 20x16x10 grid."},
        {F + M + P + " -c -3", 255, "Invalid checkerboard square for -c: -3;"},
        {" -F " + dir + "/none.nii.gz" + M + P, 1, "File error. Did not find file. Exiting.\n"},
        {" -F " + dir + "/short.nii.gz" + M + P, 1, "short.nii.gz is truncated"},
        {F + " -M " + dir + "/small.nii.gz" + P, 1, "small.nii.gz has dimensions 2x2x2 but the fixed volume has 20x16x10"},
        {F + M + " -P " + dir + "/nofolder/out.png", 1, "File error. Could not write file " + dir + "/nofolder/out.png"},
    };
    for (const Case& c : cases) {
        RunResult r = view(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << "\n" << r.out;
        EXPECT_NE(access((dir + "/out.png").c_str(), F_OK), 0) << c.arguments;
    }
    EXPECT_NE(access((dir + "/nofolder").c_str(), F_OK), 0);
}

namespace {

// Writes landmark files of case 1 whose landmarks land, once carried into the
// prepared grid, on the given positions (i, j, k per landmark, in voxels).
void writeCaseLandmarks(const std::string& path, const std::vector<std::array<float, 3>>& positions, bool exhale)
{
    float inhaleT[16], exhaleT[16], inverseInhale[16];
    copdTransforms(1, inhaleT, exhaleT, inverseInhale);
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const auto& p : positions) {
        for (int a = 0; a < 3; a++) {
            // Files count from 1; inhale raw = (position - offset) / scale of
            // the inverse, exhale raw = scale * position + offset.
            const float raw = exhale ? exhaleT[5 * a] * p[a] + exhaleT[4 * a + 3]
                                     : (p[a] - inverseInhale[4 * a + 3]) / inverseInhale[5 * a];
            fprintf(f, "%.6f%c", double(raw + 1.0f), a == 2 ? '\n' : '\t');
        }
    }
    fclose(f);
}

}  // namespace

TEST_F(ViewProgram, LandmarkOverlay)
{
    // Inhale: in every slice through (5, 5, 5); only the coronal slab (k 7.5
    // is beyond 2 voxels of the axial slice); outside the grid.
    writeCaseLandmarks(dir + "/copd1_300_iBH_xyz_r1.txt", {{5, 5, 5}, {10, 5, 7.5f}, {-30, 40, 5}}, false);
    writeCaseLandmarks(dir + "/copd1_300_eBH_xyz_r1.txt", {{8, 6, 5}, {12, 5, 7.5f}}, true);
    const std::string base = "-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -P " + dir + "/v.png -p 5,5,5";
    RunResult r = view(base + " -f " + dir + " -C 1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Slices through voxel 5,5,5, window -1000.0..200.0.\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Landmarks of case#1: 3 inhale in the fixed panels (4 crosses), 2 exhale in the moving "
                         "panels (3 crosses).\n"),
              std::string::npos)
        << r.out;
    ViewLayout l = viewLayout(m, n, o, 3);
    Picture p = decodePng(dir + "/v.png");
    ASSERT_EQ(p.width, l.width);
    auto isMark = [&](int row, int column, int a, int b) {
        auto xy = pixelOf(l, row, column, a, b);
        const unsigned char* c = p.at(xy.first, xy.second);
        return c[0] == viewLandmarkColour[0] && c[1] == viewLandmarkColour[1] && c[2] == viewLandmarkColour[2];
    };
    struct Spot {
        int row, column, a, b;
        bool mark;
    };
    const Spot spots[] = {
        {0, 0, 5, 5, true},  {0, 1, 5, 5, true},  {0, 2, 5, 5, true},   // fixed: first landmark everywhere
        {0, 0, 10, 5, false}, {0, 1, 10, 8, true},                      // second: coronal only (k rounds to 8)
        {0, 0, 7, 7, false},                                           // plain voxel away from any cross
        {1, 0, 8, 6, true},  {1, 0, 5, 5, false}, {1, 1, 8, 5, true},  // moving: the exhale landmarks
        {1, 1, 12, 8, true}, {1, 2, 6, 5, false}, {2, 0, 5, 5, false}, // none in the comparison row
    };
    for (const Spot& s : spots)
        EXPECT_EQ(isMark(s.row, s.column, s.a, s.b), s.mark) << s.row << " " << s.column << " " << s.a << "," << s.b;

    // With correspondences of a constant shift of 2 voxels along i the moving
    // panels show the inhale landmarks shifted by the dense field.
    std::vector<float> records;
    for (int c = 0; c < 8; c++) {
        const float q[3] = {float(2 + 12 * (c & 1)), float(2 + 10 * ((c >> 1) & 1)), float(1 + 7 * (c >> 2))};
        records.insert(records.end(), {q[0], q[1], q[2], q[0] + 2.0f, q[1], q[2]});
    }
    FILE* f = fopen((dir + "/c.dat").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(records.data(), sizeof(float), records.size(), f);
    fclose(f);
    r = view(base + " -f " + dir + " -C 1 -O " + dir + "/c.dat");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("3 predicted in the moving panels"), std::string::npos) << r.out;
    p = decodePng(dir + "/v.png");
    EXPECT_TRUE(isMark(0, 0, 5, 5));
    EXPECT_TRUE(isMark(1, 0, 7, 5));
    EXPECT_FALSE(isMark(1, 0, 8, 6));
    EXPECT_TRUE(isMark(1, 1, 12, 8));

    // Refusals: nothing is written.
    removeTree(dir + "/v.png");
    const std::string missing = makeTempDir();
    const struct {
        std::string arguments;
        int status;
        std::string message;
    } cases[] = {
        {" -f " + dir + " -C 11", 255, "Invalid case number 11 for -C: the dataset has cases 1 to 10."},
        {" -f " + dir + " -C x", 255, "Invalid value x for -C (case number): give a whole number from 1 to 10."},
        {" -f " + dir, 255, "The landmark overlay needs both -f landmark_folder and -C casenum."},
        {" -C 1", 255, "The landmark overlay needs both"},
        {" -O " + dir + "/c.dat", 255, "-O draws the landmarks carried by the correspondences;"},
        {" -f " + missing + " -C 1", 1, "File error. No landmarks in " + missing + "/copd1_300_iBH_xyz_r1.txt."},
        {" -f " + dir + " -C 1 -O " + dir + "/none.dat", 1, "none.dat"},
    };
    for (const auto& c : cases) {
        r = view(base + c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << "\n" << r.out;
        EXPECT_NE(access((dir + "/v.png").c_str(), F_OK), 0) << c.arguments;
    }
    removeTree(missing);
}
