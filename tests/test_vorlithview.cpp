// vorlithview and vorlitherrors through the real programs: the PNG decodes
// to the documented layout, voxels land on their pixels, the window clamps,
// labels, letters, crosses and overlays are where they belong, and bad input
// is refused with a message and a non-zero status.
#include <gtest/gtest.h>
#include <png.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "dataset/geometry.h"
#include "io/fieldexport.h"
#include "io/image.h"
#include "tools/font.h"
#include "tools/qaview.h"
#include "testutil.h"

namespace {

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3]; }
    bool is(int x, int y, Rgb c) const { return at(x, y)[0] == c.r && at(x, y)[1] == c.g && at(x, y)[2] == c.b; }
    // Pixels of colour c in the box.
    int count(int x0, int y0, int w, int h, Rgb c) const
    {
        int found = 0;
        for (int y = y0; y < y0 + h; y++)
            for (int x = x0; x < x0 + w; x++)
                found += is(x, y, c);
        return found;
    }
};

const float isotropic[3] = {1.0f, 1.0f, 1.0f};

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
    const int across = column == 2 ? 1 : 0, down = column == 0 ? 1 : 2;
    return {l.columnX[column] + viewAxisPixel(l, across, float(a)), viewRowY(l, row) + viewAxisPixel(l, down, float(b))};
}

}  // namespace

TEST_F(ViewProgram, LayoutVoxelsAndWindow)
{
    RunResult r = view("-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -P " + dir + "/v.png -p 3,5,7");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Slices through voxel 3,5,7, window -1000.0..200.0.\n"), std::string::npos) << r.out;
    Picture p = decodePng(dir + "/v.png");
    ViewLayout l = viewLayout(m, n, o, isotropic, 3, 1);
    EXPECT_EQ(l.scale, 10);  // largest side 20 voxels -> 200 pixels
    ASSERT_EQ(p.width, 4 + (20 * 10 + 4) * 2 + 16 * 10 + 4);
    // Title, three rows of label band and panels, one legend line.
    ASSERT_EQ(p.height, 4 + 28 + 4 + 3 * (20 + 16 * 10 + 4) + 16 + 4);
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
    EXPECT_TRUE(p.is(1, 1, viewBackground));
    auto below = pixelOf(l, 0, 1, 0, 12);
    EXPECT_TRUE(p.is(below.first, below.second, viewBackground));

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
    ViewLayout l = viewLayout(m, n, o, isotropic, 5, 2);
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
        {F + M + P + " -b 2", 255, "Invalid mask outline switch for -b: 2;"},
        {F + M + P + " -J " + dir + "/small.nii.gz", 1, "small.nii.gz has dimensions 2x2x2"},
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
    ViewLayout l = viewLayout(m, n, o, isotropic, 3, 2);
    Picture p = decodePng(dir + "/v.png");
    ASSERT_EQ(p.width, l.width);
    ASSERT_EQ(p.height, l.height);
    // A cross of the row's colour (inhale in the fixed row, else exhale or, with -O, predicted).
    Rgb moving = viewExhaleColour;
    auto isMark = [&](int row, int column, int a, int b) {
        auto xy = pixelOf(l, row, column, a, b);
        return p.is(xy.first, xy.second, row == 0 ? viewInhaleColour : moving);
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
    EXPECT_NE(r.out.find("3 predicted in the moving panels (4 crosses).\nAlso 2 exhale in the moving panels (3 "
                         "crosses), joined to the predicted ones by error lines.\n"),
              std::string::npos)
        << r.out;
    p = decodePng(dir + "/v.png");
    moving = viewPredictedColour;
    EXPECT_TRUE(isMark(0, 0, 5, 5));
    EXPECT_TRUE(isMark(1, 0, 7, 5));
    EXPECT_FALSE(isMark(1, 0, 8, 6));
    EXPECT_TRUE(isMark(1, 1, 12, 8));
    // The true exhale landmark beside the predicted one, and the error line
    // half-way between them (pixels (75, 55) and (85, 65) of the axial panel).
    auto exhaleSpot = pixelOf(l, 1, 0, 8, 6);
    EXPECT_TRUE(p.is(exhaleSpot.first, exhaleSpot.second, viewExhaleColour));
    EXPECT_TRUE(p.is(l.columnX[0] + 80, viewRowY(l, 1) + 60, viewErrorLineColour));

    // -E colours the crosses by their error: landmark 1 exact, landmark 2 at 5 mm.
    {
        FILE* csv = fopen((dir + "/tre.csv").c_str(), "w");
        ASSERT_NE(csv, nullptr);
        fprintf(csv, "index,inhale_i,inhale_j,inhale_k,exhale_i,exhale_j,exhale_k,predicted_i,predicted_j,"
                     "predicted_k,error_mm\n1,0,0,0,0,0,0,0,0,0,0.000000\n2,0,0,0,0,0,0,0,0,0,5.000000\n");
        fclose(csv);
    }
    r = view(base + " -f " + dir + " -C 1 -E " + dir + "/tre.csv");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    p = decodePng(dir + "/v.png");
    ViewLayout le = viewLayout(m, n, o, isotropic, 3, 3);
    ASSERT_EQ(p.height, le.height);  // the error ramp takes a legend line
    auto first = pixelOf(l, 0, 0, 5, 5), second = pixelOf(l, 0, 1, 10, 8);
    EXPECT_TRUE(p.is(first.first, first.second, errorColour(0.0f)));
    EXPECT_TRUE(p.is(second.first, second.second, errorColour(5.0f)));
    EXPECT_GT(p.count(0, le.legendY, p.width, p.height - le.legendY, errorColour(5.0f)), 0);

    // Refusals: nothing is written.
    removeTree(dir + "/v.png");
    {
        std::ofstream bad(dir + "/bad.csv");
        bad << "index,error_mm\n1,x\n";
    }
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
        {" -E " + dir + "/tre.csv", 255, "-E colours the case's landmarks by their error;"},
        {" -f " + dir + " -C 1 -E " + dir + "/none.csv", 1, "File error. " + dir + "/none.csv cannot be read."},
        {" -f " + dir + " -C 1 -E " + dir + "/bad.csv", 1, "bad.csv line 2 is not a row index,...,error_mm"},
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

namespace {

// True when the glyph of letter, drawn at fontScale with its top left at
// (x, y), is exactly what the picture holds in the letter's colour there.
bool letterAt(const Picture& p, int x, int y, int fontScale, char letter)
{
    const unsigned char* glyph = fontGlyph(letter);
    for (int col = 0; col < fontWidth; col++)
        for (int row = 0; row < fontHeight; row++) {
            const bool ink = glyph[col] >> row & 1;
            if (p.is(x + col * fontScale, y + row * fontScale, viewLetterColour) != ink)
                return false;
        }
    return true;
}

}  // namespace

TEST_F(ViewProgram, TitleLabelsAndOrientationLetters)
{
    // The volume through the library writer (sform i -> +x, j -> -y, k -> -z),
    // the same with the i axis flipped in the sform, with only a qform of a
    // half turn about z, and with neither (pixdim alone: i -> +x, j -> +y).
    auto patched = [&](const std::string& name, const std::function<void(unsigned char*)>& patch) {
        writeNiftiFixture(dir + "/" + name, m, n, o, 16, fixed.data(), fixed.size() * sizeof(float), true, 3, 1,
                          352.0f, [&](unsigned char* h) {
                              const float one = 1.0f;
                              for (int a = 0; a < 3; a++)
                                  memcpy(h + 80 + 4 * a, &one, 4);
                              patch(h);
                          });
        return dir + "/" + name;
    };
    auto putShort = [](unsigned char* h, int offset, int16_t v) { memcpy(h + offset, &v, 2); };
    auto putFloat = [](unsigned char* h, int offset, float v) { memcpy(h + offset, &v, 4); };
    const std::string flipped = patched("flipped.nii.gz", [&](unsigned char* h) {
        putShort(h, 254, 1);
        const float srow[12] = {-1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0};
        for (int e = 0; e < 12; e++)
            putFloat(h, 280 + 4 * e, srow[e]);
    });
    const std::string quaternion = patched("qform.nii.gz", [&](unsigned char* h) {
        putShort(h, 252, 1);
        putFloat(h, 264, 1.0f);  // quatern_d: half turn about z
    });
    const std::string plain = patched("plain.nii.gz", [](unsigned char*) {});
    struct Case {
        std::string fixedPath;
        char left, right, top;  // axial panel edges
    };
    const Case cases[] = {{dir + "/fixed.nii.gz", 'L', 'R', 'A'},
                          {flipped, 'R', 'L', 'A'},
                          {quaternion, 'R', 'L', 'A'},
                          {plain, 'L', 'R', 'P'}};
    const ViewLayout l = viewLayout(m, n, o, isotropic, 3, 1);
    for (const Case& c : cases) {
        RunResult r = view("-F " + c.fixedPath + " -M " + dir + "/moving.nii.gz -P " + dir + "/v.png -p 3,5,7");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        Picture p = decodePng(dir + "/v.png");
        ASSERT_EQ(p.height, l.height);
        const char expected[3] = {c.left, c.right, c.top};
        for (int edge = 0; edge < 3; edge++)
            for (int row = 0; row < 3; row++) {
                int x, y, fontScale;
                viewLetterPlace(l, row, 0, edge, x, y, fontScale);
                EXPECT_TRUE(letterAt(p, x, y, fontScale, expected[edge]))
                    << c.fixedPath << " row " << row << " edge " << edge << " expects " << expected[edge];
            }
    }

    // Text in the title band and in every row's label band above each panel;
    // none in the gap between the title band and the first label band.
    Picture p = decodePng(dir + "/v.png");
    auto textPixels = [&](int x, int y, int w, int h) {
        int found = 0;
        for (int yy = y; yy < y + h; yy++)
            for (int xx = x; xx < x + w; xx++)
                found += !p.is(xx, yy, viewBackground);
        return found;
    };
    EXPECT_GT(textPixels(0, l.gap, l.width, 16), 100);           // title, twice the font size
    EXPECT_GT(textPixels(0, l.gap + 16, l.width, 12), 50);       // the line under it
    EXPECT_EQ(textPixels(0, l.gap + l.titleHeight, l.width, l.gap), 0);
    for (int row = 0; row < 3; row++)
        for (int column = 0; column < 3; column++) {
            const int y = viewLabelY(l, row);
            EXPECT_GT(textPixels(l.columnX[column], y, l.columnWidth[column], 10), 20) << row << " " << column;
            EXPECT_GT(textPixels(l.columnX[column], y + 10, l.columnWidth[column], 10), 40) << row << " " << column;
        }
}

TEST_F(ViewProgram, AnisotropicVoxelsKeepTheMillimetreAspect)
{
    // A white 20 x 16 x 10 volume of 1 x 1 x 2.5 mm voxels: 20 x 16 x 25 mm,
    // so the finest voxel gets 8 pixels and a slice 2.5 mm gets 20.
    Image image(std::vector<float>(fixed.size(), 200.0f), Grid{m, n, o});
    fflush(stdout);
    ASSERT_TRUE(writeImage(dir + "/aniso.nii.gz", image, {1.0f, 1.0f, 2.5f}));
    RunResult r = view("-F " + dir + "/aniso.nii.gz -M " + dir + "/aniso.nii.gz -P " + dir + "/v.png -p 3,5,7");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const float size[3] = {1.0f, 1.0f, 2.5f};
    const ViewLayout l = viewLayout(m, n, o, size, 3, 1);
    Picture p = decodePng(dir + "/v.png");
    ASSERT_EQ(p.width, l.width);
    ASSERT_EQ(p.height, l.height);
    // White runs across and down each fixed panel, a quarter in from its edge
    // (clear of the orientation letters).
    const Rgb white255 = {255, 255, 255};
    const int expected[3][2] = {{160, 128}, {160, 200}, {128, 200}};  // mm x 8
    for (int column = 0; column < 3; column++) {
        const int x0 = l.columnX[column], y0 = viewRowY(l, 0);
        const int across = p.count(x0 - 2, y0 + expected[column][1] / 4, expected[column][0] + 4, 1, white255);
        const int down = p.count(x0 + expected[column][0] / 4, y0 - 2, 1, expected[column][1] + 4, white255);
        EXPECT_EQ(across, expected[column][0]) << column;
        EXPECT_EQ(down, expected[column][1]) << column;
    }
}

TEST_F(ViewProgram, CrossesSpanFivePixelsOnALargeVolume)
{
    // 250 voxels: one pixel per voxel, where a cross must still be seen.
    const int M = 250, N = 20, O = 20;
    std::vector<float> large(size_t(M) * N * O, -1000.0f);
    writeFloatVolume(dir + "/large.nii.gz", large, M, N, O);
    writeCaseLandmarks(dir + "/copd1_300_iBH_xyz_r1.txt", {{100, 10, 10}}, false);
    writeCaseLandmarks(dir + "/copd1_300_eBH_xyz_r1.txt", {{100, 10, 10}}, true);
    RunResult r = view("-F " + dir + "/large.nii.gz -M " + dir + "/large.nii.gz -P " + dir + "/v.png -p 100,10,10 -f " +
                       dir + " -C 1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const ViewLayout l = viewLayout(M, N, O, isotropic, 3, 2);
    ASSERT_EQ(l.scale, 1);
    Picture p = decodePng(dir + "/v.png");
    const int cx = l.columnX[0] + 100, cy = viewRowY(l, 0) + 10;
    EXPECT_GE(p.count(cx - 10, cy, 21, 1, viewInhaleColour), 5);
    EXPECT_GE(p.count(cx, cy - 10, 1, 21, viewInhaleColour), 5);
    EXPECT_GE(p.count(cx - 2, cy, 5, 1, viewInhaleColour), 5);  // arms of 2 pixels at least, centred
    EXPECT_GE(p.count(cx, cy - 2, 1, 5, viewInhaleColour), 5);
    EXPECT_GE(p.count(l.columnX[0] + 90, viewRowY(l, 1), 21, 20, viewExhaleColour), 9);
}

TEST_F(ViewProgram, JacobianRowAndMaskOutline)
{
    // Jacobian 0.5 on the left half of i, 1.5 on the right; a mask block.
    std::vector<float> jacobian(fixed.size()), mask(fixed.size(), 0.0f);
    for (int k = 0; k < o; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < m; i++) {
                jacobian[index(i, j, k)] = i < m / 2 ? 0.5f : 1.5f;
                mask[index(i, j, k)] = i >= 5 && i < 15 && j >= 4 && j < 12 && k >= 2 && k < 8 ? 1.0f : 0.0f;
            }
    writeFloatVolume(dir + "/jacobian.nii.gz", jacobian, m, n, o);
    writeFloatVolume(dir + "/mask.nii.gz", mask, m, n, o);
    const std::string base = "-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -P " + dir + "/v.png -p 10,8,5";
    RunResult r = view(base + " -J " + dir + "/jacobian.nii.gz -m " + dir + "/mask.nii.gz");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const ViewLayout l = viewLayout(m, n, o, isotropic, 4, 3);
    Picture p = decodePng(dir + "/v.png");
    ASSERT_EQ(p.height, l.height);
    const Rgb low = jacobianColour(0.5f), high = jacobianColour(1.5f);
    auto spot = [&](int row, int column, int a, int b, Rgb c) {
        auto xy = pixelOf(l, row, column, a, b);
        return p.is(xy.first, xy.second, c);
    };
    EXPECT_TRUE(spot(3, 0, 3, 12, low));
    EXPECT_TRUE(spot(3, 0, 16, 12, high));
    EXPECT_TRUE(spot(3, 1, 16, 3, high));
    EXPECT_TRUE(spot(3, 2, 4, 3, high));  // sagittal slice i = 10
    // The colour bar in the legend runs from the low end to the high end.
    EXPECT_GT(p.count(0, l.legendY, p.width, p.height - l.legendY, low), 0);
    EXPECT_GT(p.count(0, l.legendY, p.width, p.height - l.legendY, high), 0);
    // The outline: the first pixel of the block's edge voxel in the axial
    // fixed panel, not its inside, nor the moving panels.
    const int y0 = viewRowY(l, 0);
    EXPECT_TRUE(p.is(l.columnX[0] + 50, y0 + 85, viewOutlineColour));
    EXPECT_TRUE(p.is(l.columnX[0] + 85, y0 + 40, viewOutlineColour));
    EXPECT_FALSE(p.is(l.columnX[0] + 100, y0 + 85, viewOutlineColour));
    EXPECT_GT(p.count(l.columnX[1], y0, l.columnWidth[1], l.columnHeight[1], viewOutlineColour), 50);
    EXPECT_EQ(p.count(0, viewRowY(l, 1), p.width, l.rowHeight, viewOutlineColour), 0);

    // -b 0 leaves the outline out; without -J there is no Jacobian row.
    r = view(base + " -m " + dir + "/mask.nii.gz -b 0");
    ASSERT_EQ(r.status, 0) << r.out;
    p = decodePng(dir + "/v.png");
    const ViewLayout plain = viewLayout(m, n, o, isotropic, 3, 1);
    EXPECT_EQ(p.height, plain.height);
    EXPECT_EQ(p.count(0, 0, p.width, p.height, viewOutlineColour), 0);
    EXPECT_EQ(p.count(0, 0, p.width, p.height, low), 0);
}

TEST(ViewDefaultPoint, SagittalSliceThroughALung)
{
    // A body (0 HU) in air with a small lung on the low-i side and a larger one
    // on the high-i side; the axial and coronal slices stay as documented.
    const int m = 40, n = 20, o = 10;
    std::string dir = makeTempDir();
    std::vector<float> body(size_t(m) * n * o, -1000.0f), mask(body.size(), 0.0f);
    for (int k = 0; k < o; k++)
        for (int j = 2; j < n - 2; j++)
            for (int i = 2; i < m - 2; i++) {
                const size_t v = size_t(i + m * (j + n * k));
                const bool left = i >= 5 && i <= 11 && j >= 5 && j < 15, right = i >= 22 && i <= 34 && j >= 5 && j < 15;
                body[v] = left || right ? -850.0f : 0.0f;
                mask[v] = left ? 1.0f : 0.0f;
            }
    writeFloatVolume(dir + "/body.nii.gz", body, m, n, o);
    writeFloatVolume(dir + "/mask.nii.gz", mask, m, n, o);
    const std::string base = std::string(VORLITHVIEW_EXE) + " -F " + dir + "/body.nii.gz -M " + dir +
                             "/body.nii.gz -P " + dir + "/v.png";
    RunResult r = runCommand(base);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Slices through voxel 28,10,5,"), std::string::npos) << r.out;  // larger lung: 22..34
    r = runCommand(base + " -m " + dir + "/mask.nii.gz");  // the mask holds the small lung only
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Slices through voxel 8,10,5,"), std::string::npos) << r.out;
    removeTree(dir);
}

TEST(VorlithErrors, PlotAndRefusals)
{
    std::string dir = makeTempDir();
    auto writeCsv = [&](const std::string& name, double scale) {
        std::ofstream f(dir + "/" + name);
        f << "index,inhale_i,inhale_j,inhale_k,exhale_i,exhale_j,exhale_k,predicted_i,predicted_j,predicted_k,"
             "error_mm\n";
        for (int l = 1; l <= 300; l++)
            f << l << ",1,1,1,1,1,1,1,1,1," << scale * (l % 20) / 4.0 << "\n";
    };
    writeCsv("after.csv", 1.0);
    writeCsv("before.csv", 6.0);
    { std::ofstream empty(dir + "/empty.csv"); }
    { std::ofstream header(dir + "/header.csv"); header << "index,error_mm\n"; }
    const std::string program = VORLITHERRORS_EXE;
    RunResult r = runCommand(program + " -E " + dir + "/after.csv -B " + dir + "/before.csv -P " + dir + "/e.png");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Errors 0, 0.25, ..., 4.75, fifteen each: the median is the 151st smallest.
    EXPECT_NE(r.out.find("After registration: mean 2.375 mm, median 2.500 mm, 95th percentile 4.500 mm, maximum "
                         "4.750 mm (300 landmarks).\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Before registration: mean 14.250 mm"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("File " + dir + "/e.png written (720x440 pixels).\n"), std::string::npos) << r.out;
    Picture p = decodePng(dir + "/e.png");
    EXPECT_EQ(p.width, 720);
    EXPECT_EQ(p.height, 440);

    const struct {
        std::string arguments;
        int status;
        std::string message;
    } cases[] = {
        {" -E " + dir + "/none.csv -P " + dir + "/x.png", 1, "File error. " + dir + "/none.csv cannot be read."},
        {" -E " + dir + "/empty.csv -P " + dir + "/x.png", 1, "File error. " + dir + "/empty.csv holds no rows."},
        {" -E " + dir + "/header.csv -P " + dir + "/x.png", 1, "holds no rows."},
        {" -E " + dir + "/after.csv -B " + dir + "/empty.csv -P " + dir + "/x.png", 1, "empty.csv holds no rows."},
        {" -E " + dir + "/after.csv -B " + dir + "/before.csv", 255, "Missing argmuents (only 1 provided)"},
        {" -h", 255, "./vorlitherrors -E tre.csv -P errors.png"},
    };
    for (const auto& c : cases) {
        r = runCommand(program + c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << "\n" << r.out;
        EXPECT_NE(access((dir + "/x.png").c_str(), F_OK), 0) << c.arguments;
    }
    removeTree(dir);
}

TEST_F(ViewProgram, FieldFileDrawsAsItsCorrespondences)
{
    // Landmarks moved by an uneven motion: the picture from the field
    // vorlithwarp -D wrote in mm of the stretched exhale voxels (which do not
    // divide back exactly) is the picture from the correspondences.
    writeCaseLandmarks(dir + "/copd1_300_iBH_xyz_r1.txt", {{5, 5, 5}, {10, 5, 7.5f}, {14, 9, 4}, {3, 12, 6}}, false);
    writeCaseLandmarks(dir + "/copd1_300_eBH_xyz_r1.txt", {{8, 6, 5}, {12, 5, 7.5f}}, true);
    std::vector<float> records;
    for (int c = 0; c < 12; c++) {
        const float i = float((c * 7) % m), j = float((c * 5) % n), k = float((c * 3) % o);
        records.insert(records.end(), {i, j, k, i + 0.2f * j + 1.3f, j - 0.15f * i + 0.4f, k + 0.3f * k - 0.2f});
    }
    FILE* f = fopen((dir + "/c.dat").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(records.data(), sizeof(float), records.size(), f);
    fclose(f);
    float exhaleSize[3];
    copdVoxelSize(1, 'e', exhaleSize);
    fflush(stdout);
    ASSERT_TRUE(writeImage(dir + "/stretched.nii.gz", Image(Grid{m, n, o}), {exhaleSize[0], exhaleSize[1], exhaleSize[2]}));
    RunResult warp = runCommand(std::string(VORLITHWARP_EXE) + " -M " + dir + "/stretched.nii.gz -O " + dir +
                                "/c.dat -W " + dir + "/w.nii.gz -D " + dir + "/field.nii.gz");
    ASSERT_EQ(warp.status, 0) << warp.out;

    const std::string base = "-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -p 5,5,5 -f " + dir + " -C 1";
    RunResult fromPairs = view(base + " -P " + dir + "/pairs.png -O " + dir + "/c.dat");
    RunResult fromField = view(base + " -P " + dir + "/field.png -D " + dir + "/field.nii.gz");
    ASSERT_EQ(fromPairs.status, 0) << fromPairs.out;
    ASSERT_EQ(fromField.status, 0) << fromField.out;
    const std::string marks = "Landmarks of case#1: 4 inhale";
    ASSERT_NE(fromPairs.out.find(marks), std::string::npos) << fromPairs.out;
    EXPECT_NE(fromPairs.out.find("4 predicted in the moving panels"), std::string::npos) << fromPairs.out;
    auto landmarkLines = [&](const std::string& out) {
        const size_t from = out.find(marks);
        return out.substr(from, out.find("File ", from) - from);
    };
    EXPECT_EQ(landmarkLines(fromField.out), landmarkLines(fromPairs.out));
    EXPECT_TRUE(readAllBytes(dir + "/field.png") == readAllBytes(dir + "/pairs.png"));

    // A field of another grid (one slice fewer) is refused.
    const std::vector<float> zeros(3 * size_t(m) * n * (o - 1), 0.0f);
    testing::internal::CaptureStdout();
    writeDisplacementField(dir + "/other.nii.gz", zeros.data(), m, n, o - 1, std::vector<float>{1.0f, 1.0f, 1.0f});
    testing::internal::GetCapturedStdout();
    const struct {
        std::string arguments;
        int status;
        std::string message;
    } cases[] = {
        {" -D " + dir + "/field.nii.gz", 255, "-D draws the landmarks carried by the field; give -f landmark_folder"},
        {" -f " + dir + " -C 1 -O " + dir + "/c.dat -D " + dir + "/field.nii.gz", 255,
         "-O and -D both name the field that moves the landmarks; give one of them."},
        {" -f " + dir + " -C 1 -D " + dir + "/other.nii.gz", 1,
         "other.nii.gz holds a field of 20x16x9 voxels but the fixed volume " + dir + "/fixed.nii.gz has 20x16x10"},
        {" -f " + dir + " -C 1 -D " + dir + "/moving.nii.gz", 1, "moving.nii.gz is not a displacement field"},
    };
    for (const auto& c : cases) {
        RunResult r = view("-F " + dir + "/fixed.nii.gz -M " + dir + "/moving.nii.gz -P " + dir + "/v.png" +
                           c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << "\n" << r.out;
        EXPECT_NE(access((dir + "/v.png").c_str(), F_OK), 0) << c.arguments;
    }
}
