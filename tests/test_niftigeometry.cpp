// The geometry and byte order a NIfTI header declares, as the reader keeps
// them beside the voxels: hand-built headers in both byte orders against
// matrices worked out by hand.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "io/image.h"
#include "io/niftigeometry.h"
#include "testutil.h"

namespace {

// A NIfTI-1 header and its voxels written field by field in either byte order.
class HeaderBuilder {
public:
    // The swap flag equals the wanted file order, so the builder takes the host to be
    // little-endian. Zeroing matters because tests set only some fields and the rest are written
    // to the file as they stand.
    explicit HeaderBuilder(bool bigEndian) : swap(bigEndian) { memset(h, 0, sizeof(h)); }

    // Copies the value byte by byte, last byte first when swapping: the short 3 is stored as 00 03
    // in a big-endian file. Offset plus width must stay within the 352 bytes.
    void put(int offset, const void* value, int width)
    {
        const unsigned char* v = static_cast<const unsigned char*>(value);
        for (int b = 0; b < width; b++)
            h[offset + b] = v[swap ? width - 1 - b : b];
    }
    void putInt(int offset, int32_t v) { put(offset, &v, 4); }
    void putShort(int offset, int16_t v) { put(offset, &v, 2); }
    void putFloat(int offset, float v) { put(offset, &v, 4); }

    // Voxels of width bytes each, brought into the file's order.
    void write(const std::string& path, const void* voxels, int width, int count)
    {
        std::vector<unsigned char> bytes(static_cast<const unsigned char*>(voxels),
                                         static_cast<const unsigned char*>(voxels) + size_t(width) * count);
        // Each voxel is reversed on its own, which leaves their sequence intact and does nothing
        // to one-byte types. The copy in bytes keeps the caller's array unchanged for later
        // comparison.
        if (swap)
            for (int x = 0; x < count; x++)
                std::reverse(bytes.begin() + x * width, bytes.begin() + (x + 1) * width);
        gzFile file = gzopen(path.c_str(), "wb");
        gzwrite(file, h, sizeof(h));
        gzwrite(file, bytes.data(), unsigned(bytes.size()));
        gzclose(file);
    }

    // The 348 bytes of a NIfTI-1 header and the four bytes after it, so voxels written next start
    // at byte 352, the offset that basicHeader declares.
    unsigned char h[352];
    bool swap;
};

// The fields every fixture has: a 3 x 2 x 2 volume of the given type.
void basicHeader(HeaderBuilder& b, int datatype, int bitpix)
{
    b.putInt(0, 348);
    const int16_t dims[8] = {3, 3, 2, 2, 1, 1, 1, 1};
    for (int d = 0; d < 8; d++)
        b.putShort(40 + 2 * d, dims[d]);
    b.putShort(70, int16_t(datatype));
    b.putShort(72, int16_t(bitpix));
    b.putFloat(80, 2.0f);
    b.putFloat(84, 3.0f);
    b.putFloat(88, 4.0f);
    b.putFloat(108, 352.0f);
    // The magic is text, so it is copied directly and does not go through put, which would reverse
    // it in big-endian files.
    memcpy(b.h + 344, "n+1\0", 4);
}

template <typename T>
std::vector<T> values(int count)
{
    std::vector<T> v(count);
    // For 12 voxels signed types run from -7 to 26, and unsigned ones from 164 to 197. Those fit a
    // byte but lie above 127, so reading them as signed bytes would be noticed.
    for (int x = 0; x < count; x++)
        v[x] = T(x * 3 + (std::is_signed<T>::value ? -7 : 200 - 12 * 3));
    return v;
}

Image readQuietly(const std::string& path)
{
    // readImage prints a line that would clutter the test output. GoogleTest allows one stdout
    // capture at a time, so a caller must not already be capturing.
    testing::internal::CaptureStdout();
    Image image = readImage(path);
    testing::internal::GetCapturedStdout();
    return image;
}

void expectMatrix(const double* got, const std::vector<double>& want, const std::string& what)
{
    // Matrices are 16 values row by row, and want must hold all of them. The tolerance covers
    // header fields stored as floats, such as 0.1 or the square root of 0.5.
    for (int e = 0; e < 16; e++)
        EXPECT_NEAR(got[e], want[e], 1e-6) << what << " element " << e;
}

class NiftiGeometryFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
};

}  // namespace

TEST_F(NiftiGeometryFiles, ReadsTheMapsOfEitherByteOrderForEveryStoredType)
{
    // Without either form only the voxel sizes count, so the translation is 0 although the offset
    // fields hold 5, 6 and 7.
    const std::vector<double> pixdimOnly = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1};
    const std::vector<double> rows = {-1.5, 0.25, 0, 10, 0, 2.5, -0.5, -20, 0.1, 0, 3.5, 30, 0, 0, 0, 1};
    // quatern (0, 0, 1): a = 0, 180 degrees about z; qfac -1 flips k.
    const std::vector<double> halfTurnZ = {-2, 0, 0, 5, 0, -3, 0, 6, 0, 0, -4, 7, 0, 0, 0, 1};
    // quatern (0, 0, sin 45°): 90 degrees about z, i goes to +y and j to -x.
    const std::vector<double> quarterTurnZ = {0, -3, 0, 5, 2, 0, 0, 6, 0, 0, 4, 7, 0, 0, 0, 1};
    struct Case {
        std::string name;
        int qformCode, sformCode;
        float d, qfac;
        char source;
        std::vector<double> toWorld, qform;
    };
    // An empty qform means that matrix is not checked. The last case stores qfac 0 yet expects the
    // quarter turn with +4 along k, so 0 counts as +1. It also shows that the qform is still kept
    // when the sform decides toWorld.
    const std::vector<Case> cases = {
        {"none", 0, 0, 0.0f, 0.0f, 'p', pixdimOnly, {}},
        {"sform only", 0, 2, 0.0f, 0.0f, 's', rows, {}},
        {"qform only, half turn, qfac -1", 1, 0, 1.0f, -1.0f, 'q', halfTurnZ, halfTurnZ},
        {"qform only, quarter turn", 2, 0, float(std::sqrt(0.5)), 1.0f, 'q', quarterTurnZ, quarterTurnZ},
        {"both: the sform wins", 1, 1, float(std::sqrt(0.5)), 0.0f, 's', rows, quarterTurnZ},
    };
    struct Type {
        int datatype, bitpix;
        std::function<void(HeaderBuilder&, const std::string&)> write;
        std::function<float(int)> expected;
    };
    const int count = 12;
    auto u8 = values<uint8_t>(count);
    auto i16 = values<int16_t>(count);
    auto i32 = values<int32_t>(count);
    auto f32 = values<float>(count);
    auto f64 = values<double>(count);
    // The fraction is exact in a float and shows that float voxels are not rounded to whole
    // numbers.
    for (float& v : f32)
        v += 0.375f;
    const std::vector<Type> types = {
        {2, 8, [&](HeaderBuilder& b, const std::string& p) { b.write(p, u8.data(), 1, count); },
         [&](int x) { return float(u8[x]); }},
        {4, 16, [&](HeaderBuilder& b, const std::string& p) { b.write(p, i16.data(), 2, count); },
         [&](int x) { return float(i16[x]); }},
        {8, 32, [&](HeaderBuilder& b, const std::string& p) { b.write(p, i32.data(), 4, count); },
         [&](int x) { return float(i32[x]); }},
        {16, 32, [&](HeaderBuilder& b, const std::string& p) { b.write(p, f32.data(), 4, count); },
         [&](int x) { return f32[x]; }},
        {64, 64, [&](HeaderBuilder& b, const std::string& p) { b.write(p, f64.data(), 8, count); },
         [&](int x) { return float(f64[x]); }},
    };
    for (bool bigEndian : {false, true})
        for (const Case& c : cases)
            for (const Type& t : types) {
                const std::string what = c.name + (bigEndian ? ", big-endian" : ", little-endian") + ", datatype " +
                                         std::to_string(t.datatype);
                HeaderBuilder b(bigEndian);
                basicHeader(b, t.datatype, t.bitpix);
                b.putFloat(76, c.qfac);
                // A slope and intercept that would change every voxel are set on purpose:
                // readImage must return the stored values and merely record the two numbers in the
                // geometry.
                b.putFloat(112, 2.0f);
                b.putFloat(116, -1024.0f);
                b.putShort(252, int16_t(c.qformCode));
                b.putShort(254, int16_t(c.sformCode));
                b.putFloat(264, c.d);
                b.putFloat(268, 5.0f);
                b.putFloat(272, 6.0f);
                b.putFloat(276, 7.0f);
                // The rows are written even when the sform code is 0, and the sform matrix is
                // expected to be kept then too; the code decides only whether toWorld uses it.
                for (int e = 0; e < 12; e++)
                    b.putFloat(280 + 4 * e, float(rows[e]));
                const std::string path = dir + "/v.nii.gz";
                t.write(b, path);

                Image image = readQuietly(path);
                ASSERT_EQ(image.grid().voxelCount(), count) << what;
                for (int x = 0; x < count; x++)
                    ASSERT_EQ(image.data[x], t.expected(x)) << what << " voxel " << x;
                const NiftiGeometry& g = image.geometry;
                EXPECT_EQ(g.bigEndian, bigEndian) << what;
                EXPECT_EQ(g.source, c.source) << what;
                EXPECT_EQ(g.qformCode, c.qformCode) << what;
                EXPECT_EQ(g.sformCode, c.sformCode) << what;
                EXPECT_EQ(g.voxelSize[0], 2.0f) << what;
                EXPECT_EQ(g.voxelSize[2], 4.0f) << what;
                EXPECT_EQ(g.sclSlope, 2.0f) << what;
                EXPECT_EQ(g.sclInter, -1024.0f) << what;
                expectMatrix(g.toWorld, c.toWorld, what + ", voxel to world");
                expectMatrix(g.sform, rows, what + ", sform");
                if (!c.qform.empty())
                    expectMatrix(g.qform, c.qform, what + ", qform");

                // Reading the header alone must give the same map as reading the whole image, and
                // a copied image must carry it along.
                NiftiGeometry header;
                ASSERT_TRUE(readNiftiGeometry(path, header)) << what;
                expectMatrix(header.toWorld, c.toWorld, what + ", header alone");
                Image copied = image.copy();
                expectMatrix(copied.geometry.toWorld, c.toWorld, what + ", copy");
            }
}

TEST_F(NiftiGeometryFiles, PhysicalUnitsApplyAFiniteNonZeroSlope)
{
    const int16_t stored[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -11};
    struct Case {
        float slope, inter;
        std::function<float(int16_t)> expected;
    };
    // With slope 2, a stored 10 becomes 20 - 1024 = -1004. A slope of 0 or NaN drops the intercept
    // as well, so the stored values come back. A NaN intercept beside a usable slope counts as 0.
    const std::vector<Case> cases = {
        {2.0f, -1024.0f, [](int16_t v) { return 2.0f * v - 1024.0f; }},
        {0.0f, -1024.0f, [](int16_t v) { return float(v); }},
        {NAN, 5.0f, [](int16_t v) { return float(v); }},
        {0.5f, NAN, [](int16_t v) { return 0.5f * v; }},
    };
    for (const Case& c : cases) {
        HeaderBuilder b(false);
        basicHeader(b, 4, 16);
        b.putFloat(112, c.slope);
        b.putFloat(116, c.inter);
        const std::string path = dir + "/scaled.nii.gz";
        b.write(path, stored, 2, 12);
        // One capture spans both reads, so readQuietly cannot be used here. The output must be the
        // same line twice: scaling adds no message of its own.
        testing::internal::CaptureStdout();
        Image physical = readImageInPhysicalUnits(path);
        Image raw = readImage(path);
        const std::string line = "Read image with dimensions 3x2x2 of datatype 4\n";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), line + line);
        for (int x = 0; x < 12; x++) {
            EXPECT_EQ(physical.data[x], c.expected(stored[x])) << "slope " << c.slope << " voxel " << x;
            EXPECT_EQ(raw.data[x], float(stored[x]));
        }
    }
}

// A big-endian file used to read as billions of voxels, and a NIfTI-2 file as
// nonsense: the first is read, the second refused by name.
TEST_F(NiftiGeometryFiles, ProgramsReadBigEndianAndRefuseNiftiTwo)
{
    std::vector<float> voxels(27);
    for (int x = 0; x < 27; x++)
        voxels[x] = float(x % 5);
    HeaderBuilder big(true);
    basicHeader(big, 16, 32);
    // Replaces the 3 x 2 x 2 size from basicHeader to match the 27 voxels. Read in the wrong byte
    // order, each 3 would become 768.
    big.putShort(42, 3), big.putShort(44, 3), big.putShort(46, 3);
    const std::string bigPath = dir + "/big.nii.gz";
    big.write(bigPath, voxels.data(), 4, 27);
    const std::string nifti2 = dir + "/two.nii.gz";
    // The callback changes just the leading size field to 540, the header size of NIfTI-2. The
    // refusal must therefore follow from that field, even with voxels that would otherwise be
    // readable.
    writeNiftiFixture(nifti2, 3, 3, 3, 16, voxels.data(), 108, true, 3, 1, 352.0f,
                      [](unsigned char* h) {
                          const int32_t size = 540;
                          memcpy(h, &size, 4);
                      });
    NiftiGeometry g;
    EXPECT_FALSE(readNiftiGeometry(nifti2, g));

    // Only the line printed on reading is checked, not the exit status, since this part is about
    // the dimensions and not about finding a lung.
    RunResult r = runCommand(std::string(VORLITHMASK_EXE) + " -F '" + bigPath + "' -O '" + dir + "/mask.nii.gz'");
    EXPECT_NE(r.out.find("Read image with dimensions 3x3x3 of datatype 16"), std::string::npos) << r.out;
    r = runCommand(std::string(VORLITHMASK_EXE) + " -F '" + nifti2 + "' -O '" + dir + "/mask2.nii.gz'");
    // The program must fail with status 1 and name the file, so that a user knows which input to
    // convert.
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(nifti2 + " is a NIfTI-2 file; convert it to NIfTI-1"), std::string::npos) << r.out;
}
