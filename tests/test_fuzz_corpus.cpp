// The fuzz corpus replayed through the fuzzers' entry functions, so that every
// input that once crashed a reader or an option table stays harmless.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/entries.h"

namespace {

// One row of the table at the end of this suite: the folder below fuzz/corpus, the function that
// takes its files, and the nonzero statuses that count as a normal refusal.
struct Target {
    const char* folder;
    int (*entry)(const uint8_t*, size_t);
    std::vector<int> endings;  // the statuses an input may end with besides 0
};

// GoogleTest finds this through argument-dependent lookup and prints the folder in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Target& target, std::ostream* os) { *os << target.folder; }

// A folder that cannot be opened gives an empty list, which the caller turns into a failure.
// Sorting makes the replay order independent of readdir, whose order is unspecified.
std::vector<std::string> corpusFiles(const std::string& folder)
{
    std::vector<std::string> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return files;
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            files.push_back(folder + "/" + entry->d_name);
    closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzCorpus : public testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryInputEndsWithAStatusOfTheProgram)
{
    const Target& target = GetParam();
    std::vector<std::string> files = corpusFiles(std::string(VORLITH_SOURCE_DIR) + "/fuzz/corpus/" + target.folder);
    // Without this check a missing or empty folder would pass, because the loops below would have
    // nothing to test.
    ASSERT_FALSE(files.empty()) << "no corpus for " << target.folder;
    // The entries run while stdout is captured, and their statuses are judged after the capture
    // ends, so failure reports are not swallowed with the programs' output.
    testing::internal::CaptureStdout();
    std::vector<std::pair<std::string, int>> statuses;
    for (const std::string& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        statuses.push_back({path, target.entry(bytes.data(), bytes.size())});
    }
    testing::internal::GetCapturedStdout();
    for (const auto& s : statuses)
        EXPECT_TRUE(s.second == 0 || std::count(target.endings.begin(), target.endings.end(), s.second) > 0)
            << s.first << " ended with status " << s.second;
}

// The folder doubles as the test name suffix, so it must be unique in this table and hold just
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus,
                         testing::Values(Target{"nifti", fuzzNiftiReader, {1}},
                                         Target{"vorlith", fuzzVorlithOptions, {-1}},
                                         Target{"warp", fuzzWarpOptions, {-1}},
                                         Target{"prep", fuzzPrepOptions, {-1}},
                                         Target{"score", fuzzScoreOptions, {-1}},
                                         Target{"view", fuzzViewOptions, {-1}},
                                         Target{"geometry", fuzzNiftiGeometry, {1}},
                                         Target{"points", fuzzPointFile, {1}},
                                         Target{"errors", fuzzErrorFile, {1}}),
                         [](const testing::TestParamInfo<Target>& info) { return std::string(info.param.folder); });

// The entry functions see the same endings a user does.
TEST(FuzzEntries, ReportTheProgramsStatuses)
{
    testing::internal::CaptureStdout();
    const std::string usage = "-h";
    const std::string good = "-M\nm\n-O\no\n-W\nw";
    // 100 bytes fall short of the 352 the reader asks for, and both numbers appear in the message
    // checked below.
    const std::string header(100, 'x');
    int help = fuzzWarpOptions(reinterpret_cast<const uint8_t*>(usage.data()), usage.size());
    int parsed = fuzzWarpOptions(reinterpret_cast<const uint8_t*>(good.data()), good.size());
    int shortHeader = fuzzNiftiReader(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(help, -1);
    EXPECT_EQ(parsed, 0);
    EXPECT_EQ(shortHeader, 1);
    EXPECT_NE(out.find("./vorlithwarp -M moving.nii.gz -O output.dat -W warped.nii.gz"), std::string::npos);
    EXPECT_NE(out.find("its header is incomplete (100 of 352 bytes)"), std::string::npos);
}

}  // namespace
