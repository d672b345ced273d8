// Headerless arrays: the correspondence record layout and raw reading rules.
#include <gtest/gtest.h>

#include <fstream>

#include "io/rawio.h"
#include "testutil.h"

// Writes headerless files with writeOutput or writeBytes and checks what readFile makes of their
// bytes. Each test works in a temporary directory of its own, made before it and removed after it,
// so file names can repeat between tests.
class RawFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    std::string dir;
    void writeBytes(const std::string& path, size_t count)
    {
        std::ofstream out(path, std::ios::binary);
        // Byte b has the value b, so a wrong offset or byte order shows up in the values read.
        for (size_t b = 0; b < count; b++)
            out.put(char(b));
    }
};

TEST_F(RawFiles, CorrespondenceRecordsRoundTrip)
{
    std::vector<float> records(60);
    // Multiples of 0.5 are exact in a float, so the values can be compared with ==.
    for (int x = 0; x < 60; x++)
        records[x] = 0.5f * x;
    std::string path = dir + "/c.dat";
    ASSERT_TRUE(writeOutput(records.data(), path, 60));
    // 60 floats of 4 bytes make 240, which leaves no room for a header.
    EXPECT_EQ(readAllBytes(path).size(), 240u);
    std::vector<float> back = readFile<float>(path.c_str());
    ASSERT_EQ(back.size(), 60u);
    for (int p = 0; p < 10; p++)
        for (int e = 0; e < 6; e++)
            EXPECT_EQ(back[6 * p + e], records[6 * p + e]);
}

TEST_F(RawFiles, TrailingBytesAndMissingFiles)
{
    writeBytes(dir + "/25", 25);
    writeBytes(dir + "/3", 3);
    writeBytes(dir + "/0", 0);
    // 25 bytes hold six whole floats; the odd byte is dropped.
    EXPECT_EQ(readFile<float>((dir + "/25").c_str()).size(), 6u);
    std::vector<int16_t> one = readFile<int16_t>((dir + "/3").c_str());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], int16_t(0x0100));  // little-endian bytes 0, 1
    EXPECT_TRUE(readFile<float>((dir + "/0").c_str()).empty());
    EXPECT_TRUE(readFile<float>((dir + "/none").c_str()).empty());
}

TEST_F(RawFiles, WritingNothingTruncatesAndFailuresAreReported)
{
    std::string path = dir + "/t.dat";
    writeBytes(path, 100);
    float unused = 0;
    // A count of zero succeeds and still empties the file of its 100 old bytes.
    ASSERT_TRUE(writeOutput(&unused, path, 0));
    EXPECT_EQ(readAllBytes(path).size(), 0u);

    testing::internal::CaptureStdout();
    EXPECT_FALSE(writeOutput(&unused, dir + "/no/such/folder.dat", 1));
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("no/such/folder.dat"), std::string::npos) << printed;
}
