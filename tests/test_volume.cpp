// The owning records and the grid conventions: voxel and label order, clamping,
// field planes, the aligned buffer, and a correspondence file to dense field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "descriptors/descriptor.h"
#include "runtime/buffer.h"
#include "spline/correspondence.h"
#include "testutil.h"
#include "volume/grid.h"
#include "volume/volume.h"

namespace {

// Pins down the index arithmetic first, then the owning containers, then the path from a file of
// keypoint pairs to a dense field. The index functions are walked exhaustively over small grids
// and label cubes and compared with a running counter or a closed formula. Moves are checked by
// comparing data pointers before and after, since equal values alone would not rule out a copy.
// The last two tests write their own input through a shared fixture and capture stdout around the
// call, because the reader reports failures there.
TEST(Grid, IndexAndCoordinatesAreInverseWithIFastest)
{
    for (Grid g : {Grid{1, 1, 1}, Grid{5, 1, 3}, Grid{1, 4, 2}, Grid{6, 5, 4}}) {
        // The counter advances with i innermost, so it equals i + m * (j + n * k). In the 6x5x4
        // grid, voxel (1, 2, 3) is 1 + 6 * (2 + 5 * 3) = 103.
        int64_t expected = 0;
        for (int k = 0; k < g.o; k++)
            for (int j = 0; j < g.n; j++)
                for (int i = 0; i < g.m; i++, expected++) {
                    ASSERT_EQ(voxelIndex(i, j, k, g), expected);
                    const VoxelCoordinates c = voxelCoordinates(expected, g);
                    ASSERT_EQ(c.i, i);
                    ASSERT_EQ(c.j, j);
                    ASSERT_EQ(c.k, k);
                }
        EXPECT_EQ(g.voxelCount(), expected);
    }
    // Products past 2^31 are formed in 64 bits.
    const Grid large{2000, 2000, 1000};
    EXPECT_EQ(large.voxelCount(), int64_t(4000000000));
    // The last voxel is one below the count: 1999 + 2000 * (1999 + 2000 * 999) = 3999999999,
    // beyond a signed 32-bit int.
    EXPECT_EQ(voxelIndex(1999, 1999, 999, large), int64_t(3999999999));
    const VoxelCoordinates last = voxelCoordinates(3999999999, large);
    EXPECT_EQ(last.i, 1999);
    EXPECT_EQ(last.j, 1999);
    EXPECT_EQ(last.k, 999);
}

TEST(Grid, ClampRepeatsTheEdgeVoxel)
{
    struct Case {
        int c, extent, expected;
    };
    // With an extent of 1 the lower and upper edges coincide, so both -1 and 7 must give 0.
    for (Case t : {Case{-3, 5, 0}, Case{0, 5, 0}, Case{4, 5, 4}, Case{5, 5, 4}, Case{99, 5, 4}, Case{-1, 1, 0},
                   Case{7, 1, 0}})
        EXPECT_EQ(clampIndex(t.c, t.extent), t.expected) << t.c << " in " << t.extent;
}

TEST(LabelCube, LabelsRoundTripAndMirrorToNegatedDisplacements)
{
    for (int r : {0, 1, 3, 8}) {
        const int D = labelSide(r), J = labelCount(r);
        ASSERT_EQ(J, D * D * D);
        for (int q : {1, 2}) {
            // The side is 2r + 1 and therefore odd, so J / 2 rounds down to the middle label. For
            // r = 1, J is 27 and label 13 sits at (1, 1, 1), which means no displacement.
            const VoxelCoordinates centre = labelDisplacement(J / 2, r, q);
            EXPECT_EQ(centre.i, 0);
            EXPECT_EQ(centre.j, 0);
            EXPECT_EQ(centre.k, 0);
            for (int l = 0; l < J; l++) {
                const VoxelCoordinates c = labelCoordinates(l, D);
                ASSERT_EQ(labelIndex(c.i, c.j, c.k, D), l);
                ASSERT_EQ(l, c.i + D * (c.j + D * c.k));
                // The symmetric marginals add label J - 1 - l of the backward matching to label l.
                const VoxelCoordinates d = labelDisplacement(l, r, q), mirrored = labelDisplacement(J - 1 - l, r, q);
                // Coordinates run from 0 to 2r; subtracting r centres them and q scales the step.
                // With r = 3 and q = 2, coordinate 0 gives -6 and its mirror, coordinate 6, gives
                // 6.
                ASSERT_EQ(d.i, (c.i - r) * q);
                ASSERT_EQ(d.i, -mirrored.i);
                ASSERT_EQ(d.j, -mirrored.j);
                ASSERT_EQ(d.k, -mirrored.k);
            }
        }
    }
}

TEST(FieldPlanes, UAlongJThenVAlongIThenWAlongK)
{
    // The first two planes are swapped against the axes: i displacements live in the second plane
    // and j displacements in the first. Using an axis number directly as a plane number would
    // exchange them.
    EXPECT_EQ(fieldPlaneOfAxis(0), fieldPlaneV);
    EXPECT_EQ(fieldPlaneOfAxis(1), fieldPlaneU);
    EXPECT_EQ(fieldPlaneOfAxis(2), fieldPlaneW);
    std::vector<float> field(fieldPlaneCount * 10);
    EXPECT_EQ(fieldPlane(field.data(), fieldPlaneU, 10), field.data());
    EXPECT_EQ(fieldPlane(field.data(), fieldPlaneV, 10), field.data() + 10);
    EXPECT_EQ(fieldPlane(field.data(), fieldPlaneW, 10), field.data() + 20);
}

TEST(AlignedBuffer, AlignedFilledAndHandedOverByMoving)
{
    for (size_t count : {size_t(1), size_t(3), size_t(1000)}) {
        AlignedBuffer<float> buffer(count, 2.5f);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % AlignedBuffer<float>::alignment, 0u);
        ASSERT_EQ(buffer.size(), count);
        for (float v : buffer)
            ASSERT_EQ(v, 2.5f);
        // The address is kept because a deep copy would pass every value check and still break the
        // handover.
        const float* held = buffer.data();
        AlignedBuffer<float> taken(std::move(buffer));
        EXPECT_EQ(taken.data(), held);
        // Being empty with a null pointer after a move is a promise of this type, which callers
        // may rely on.
        EXPECT_TRUE(buffer.empty());
        EXPECT_EQ(buffer.data(), nullptr);
        AlignedBuffer<float> other(7);
        // The target already owns seven elements, so this covers assignment over existing storage.
        other = std::move(taken);
        EXPECT_EQ(other.data(), held);
        EXPECT_EQ(other.size(), count);
    }
    AlignedBuffer<uint64_t> none(0);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.data(), nullptr);
}

TEST(Image, CopiesOnlyWhenAskedAndMovesItsVoxels)
{
    Image image(std::vector<float>{1, 2, 3, 4, 5, 6}, {3, 2, 1});
    EXPECT_EQ(image.grid().voxelCount(), 6);
    // Writing 9 into the copy must leave the source at 1, which shows that the two do not share
    // voxels.
    Image copy = image.copy();
    copy.data[0] = 9.0f;
    EXPECT_EQ(image.data[0], 1.0f);
    const float* held = image.data.data();
    Image moved = std::move(image);
    EXPECT_EQ(moved.data.data(), held);
    EXPECT_EQ(moved.m, 3);
    // An image built from a grid alone gets its full voxel count, here 8, set to zero.
    EXPECT_EQ(Image(Grid{2, 2, 2}).data, std::vector<float>(8, 0.0f));
}

// GoogleTest makes a new fixture object for each test, so files written by one test are not seen
// by another.
class CorrespondenceFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    // Writes raw native floats without a header. Each keypoint takes six of them: the position
    // along i, j, k, then the moved position in the same order.
    std::string write(const std::string& name, const std::vector<float>& records)
    {
        const std::string path = dir + "/" + name;
        FILE* file = fopen(path.c_str(), "wb");
        fwrite(records.data(), sizeof(float), records.size(), file);
        fclose(file);
        return path;
    }
    std::string dir;
};

TEST_F(CorrespondenceFiles, ShiftFileGivesTheShiftEverywhere)
{
    // Six keypoints spanning the grid, each moved by (1.5, -2, 0.5) along (i, j, k).
    std::vector<float> records;
    // These points do not share a plane, unlike the flat set in the next test. A moved point may
    // leave the grid: (1, 1, 1) goes to (2.5, -1, 1.5).
    const float corners[6][3] = {{1, 1, 1}, {8, 1, 2}, {1, 7, 3}, {2, 2, 5}, {7, 6, 5}, {5, 3, 1}};
    for (const auto& c : corners)
        records.insert(records.end(), {c[0], c[1], c[2], c[0] + 1.5f, c[1] - 2.0f, c[2] + 0.5f});
    const Grid grid{10, 9, 7};
    testing::internal::CaptureStdout();
    CorrespondenceField dense = correspondenceField(write("shift.dat", records).c_str(), grid, fieldPlaneCount);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(dense.loaded);
    ASSERT_TRUE(dense.solved);
    const int64_t N = grid.voxelCount();
    ASSERT_EQ(dense.field.size(), size_t(fieldPlaneCount * N));
    const float expected[3] = {1.5f, -2.0f, 0.5f};
    // The shift has to hold between and beyond the keypoints too. Going through fieldPlaneOfAxis
    // matters, as the 1.5 along i is found in the V plane.
    for (int a = 0; a < 3; a++)
        for (int64_t x = 0; x < N; x++)
            ASSERT_NEAR(fieldPlane(dense.field.data(), fieldPlaneOfAxis(a), N)[x], expected[a], 1e-3f) << a;
}

TEST_F(CorrespondenceFiles, TellsAnUnreadableFileFromAnUnsolvableSystem)
{
    const Grid grid{10, 9, 7};
    testing::internal::CaptureStdout();
    CorrespondenceField missing = correspondenceField((dir + "/none.dat").c_str(), grid, fieldPlaneCount);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(missing.loaded);
    EXPECT_FALSE(missing.solved);
    EXPECT_NE(printed.find("could not be opened"), std::string::npos) << printed;

    // Four keypoints in the plane k = 2: read, but no spline follows.
    std::vector<float> flat;
    // With k fixed at 2, nothing tells a slope along k from a constant offset. Source and target
    // are equal, so the geometry alone causes the failure.
    for (float i : {1.0f, 6.0f})
        for (float j : {1.0f, 5.0f})
            flat.insert(flat.end(), {i, j, 2.0f, i, j, 2.0f});
    testing::internal::CaptureStdout();
    CorrespondenceField planar = correspondenceField(write("flat.dat", flat).c_str(), grid, fieldPlaneCount);
    printed = testing::internal::GetCapturedStdout();
    // The two flags mark separate stages: loaded turns true once the records are read, even if the
    // solve then fails.
    EXPECT_TRUE(planar.loaded);
    EXPECT_FALSE(planar.solved);
    EXPECT_NE(printed.find("Dense field not computed"), std::string::npos) << printed;
}

}  // namespace
