// Damaged and hostile inputs as each program's user meets them: one message
// naming the file, status 1, no crash, no hang, no output left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "io/rawio.h"
#include "testutil.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, Clang through __has_feature. The inner #if stays
// nested because a preprocessor without __has_feature could not parse the call on the same line.
// Tests that cap the address space skip themselves when this is set.
#define VORLITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLITH_ASAN 1
#endif
#endif

namespace {

// Several expected messages below spell out numbers that follow from this size, such as 16x16x16,
// the position 16 just outside the grid, and 4096 voxels. Changing it means changing them too.
const int S = 16;  // fixture volumes are S^3

// True for folders and devices as well as for regular files.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Replaces whatever the path held before. An empty vector leaves an empty file, which the raw scan
// test needs before it can stretch the file with truncate.
void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Dumps the floats as they lie in memory, with no header. Correspondence files are made this way,
// six floats or 24 bytes to a record.
void writeFloats(const std::string& path, const std::vector<float>& values)
{
    writeBytes(path, std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(values.data()),
                                                reinterpret_cast<const unsigned char*>(values.data() + values.size())));
}

// One way to break a volume: a label for failure reports, the change to make, and a piece of text
// the program must then print.
struct Damage {
    std::string name;
    std::function<void(std::vector<unsigned char>&)> change;  // applied to the bytes of a valid .nii.gz
    std::string message;
};

// Every way a volume file can be broken, each with the message the user sees.
std::vector<Damage> volumeDamages()
{
    // Builds a change that discards the bytes it is given and replaces them with a new fixture
    // whose header has been patched. The header fields are thus altered before the file is
    // written, not inside the finished bytes of the good volume. The temporary folder is removed
    // again once the bytes are in memory.
    auto header = [](std::function<void(unsigned char*)> patch) {
        return [patch](std::vector<unsigned char>& bytes) {
            std::vector<float> voxels(S * S * S, 1.0f);
            std::string path = makeTempDir();
            writeNiftiFixture(path + "/v.nii", S, S, S, 16, voxels.data(), 4 * voxels.size(), false, 3, 1, 352.0f,
                              patch);
            bytes = readAllBytes(path + "/v.nii");
            removeTree(path);
        };
    };
    // Copies with memcpy because the header is a plain byte pointer. In the NIfTI-1 header the
    // offsets 42, 44 and 46 hold the three grid dimensions, 70 the datatype and 108 the float
    // vox_offset.
    auto putShort = [](unsigned char* h, int offset, int16_t v) { memcpy(h + offset, &v, 2); };
    // A gzip file ends in a four-byte check sum and a four-byte length, so cutting four bytes
    // loses the length, while the byte six from the end belongs to the check sum. The two large
    // grids meet different limits: 32767 * 32767 * 3 = 3221028867 voxels exceeds 2^31, whereas
    // 1200^3 = 1728000000 stays below it and is refused because its 4-byte voxels need 6912000000
    // bytes.
    return {
        {"cut in the voxels", [](std::vector<unsigned char>& b) { b.resize(b.size() / 2); },
         "is truncated: its 16x16x16"},
        {"cut in the header", [](std::vector<unsigned char>& b) { b.resize(60); }, "header is incomplete"},
        {"trailer cut",
         [](std::vector<unsigned char>& b) { b.erase(b.end() - std::min<ptrdiff_t>(4, b.size()), b.end()); },
         "is damaged: unexpected end of file"},
        {"check sum flipped", [](std::vector<unsigned char>& b) { b[b.size() - 6] ^= 1; },
         "is damaged: incorrect data check"},
        {"byte flipped mid-stream", [](std::vector<unsigned char>& b) { b[b.size() / 2] ^= 0xff; }, "is damaged:"},
        {"garbage after the gzip header",
         [](std::vector<unsigned char>& b) {
             // Starts after the ten bytes of the fixed gzip header, so the file still begins like
             // a gzip file and the fault lies in what follows. The pattern is the low byte of x *
             // 7, the same in each run.
             for (size_t x = 10; x < b.size(); x++)
                 b[x] = static_cast<unsigned char>(x * 7);
         },
         "is damaged:"},
        {"negative dimension", header([=](unsigned char* h) { putShort(h, 44, -4); }), "has dimensions 16x-4x16"},
        {"zero dimension", header([=](unsigned char* h) { putShort(h, 46, 0); }), "every dimension must be at least 1"},
        {"dimensions beyond 2^31 voxels",
         header([=](unsigned char* h) { putShort(h, 42, 32767), putShort(h, 44, 32767), putShort(h, 46, 3); }),
         "has 3221028867 voxels, more than this system can index"},
        {"absurd dimensions in a tiny file",
         header([=](unsigned char* h) { putShort(h, 42, 1200), putShort(h, 44, 1200), putShort(h, 46, 1200); }),
         "need 6912000000 bytes after the header"},
        {"vox_offset beyond the end", header([](unsigned char* h) { float v = 1e8f; memcpy(h + 108, &v, 4); }),
         "ends before its voxels begin (vox_offset 100000000)"},
        {"unsigned 16-bit voxels", header([=](unsigned char* h) { putShort(h, 70, 512); }),
         "Datatype 512 not supported. Exiting.\n"},
    };
}

// Each test gets its own temporary folder with a valid volume and valid correspondences, then runs
// the real programs on them with one thing broken. Because the remaining inputs are good, a
// refusal can be traced to the broken one.
class HostileInputs : public testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir();
        // The fixed seed gives the same noise in each run, so a damage that hits the middle of the
        // compressed stream stays reproducible.
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
        volume.resize(S * S * S);
        for (float& v : volume)
            v = value(rng);
        good = dir + "/good.nii.gz";
        writeFloatVolume(good, volume, S, S, S);
        // Correspondences: a shifted lattice inside the grid.
        for (int k = 2; k < S; k += 5)
            for (int j = 2; j < S; j += 5)
                for (int i = 2; i < S; i += 5)
                    pairs.insert(pairs.end(), {float(i), float(j), float(k), i + 0.5f, j - 0.25f, float(k)});
        // The lattice takes 2, 7 and 12 on each axis, which makes 27 records with i running
        // fastest. Record 2 is therefore at (12, 2, 2) and record 5 at (12, 7, 2), the positions
        // the correspondence test relies on when it expects a record number in a message.
        writeFloats(dir + "/pairs.dat", pairs);
    }
    // GoogleTest calls this even when an ASSERT has ended the test early, so the folder is removed
    // in that case too.
    void TearDown() override { removeTree(dir); }

    // A damaged copy of the good volume, named after the case.
    std::string damaged(const Damage& d)
    {
        // Starts from the good file each time, so damages do not add up. The path is the same for
        // each case, so a copy lasts just until the next call and must be used before it.
        std::vector<unsigned char> bytes = readAllBytes(good);
        d.change(bytes);
        std::string path = dir + "/damaged.nii.gz";
        writeBytes(path, bytes);
        return path;
    }
    // The shared verdict on a refused run: status 1, the message and the path in named on stdout,
    // no sanitizer report on stderr, and no output file. An empty named skips the path check.
    // Callers whose program has no output file to check pass a path that nothing creates, such as
    // dir/none.
    void expectRefused(const RunResult& r, const std::string& what, const std::string& message,
                       const std::string& named, const std::string& output)
    {
        EXPECT_EQ(r.status, 1) << what << ": " << r.out << r.err;
        EXPECT_NE(r.out.find(message), std::string::npos) << what << ": " << r.out;
        if (!named.empty()) {
            EXPECT_NE(r.out.find(named), std::string::npos) << what << ": " << r.out;
        }
        // AddressSanitizer also exits with 1 by default, so the status alone could not tell a
        // reported memory error from an orderly refusal.
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << ": " << r.err;
        // This looks at the disk after the run, so the output must not exist beforehand. Tests
        // that loop over cases reuse one output path, and a file left by one case would fail the
        // next.
        EXPECT_FALSE(exists(output)) << what;
    }

    std::string dir, good;
    std::vector<float> volume;
    std::vector<float> pairs;
};

// The prefix test rfind(..., 0) == 0 picks out the message that carries no path. The empty result
// then switches off the path check in expectRefused.
std::string named(const Damage& d, const std::string& path)
{
    return d.message.rfind("Datatype", 0) == 0 ? "" : path;  // the datatype message is fixed
}

TEST_F(HostileInputs, VorlithRefusesEveryDamagedVolume)
{
    for (const Damage& d : volumeDamages()) {
        std::string path = damaged(d);
        // Twelve damages in three roles make 36 runs. One entry of volumes is swapped for the
        // damaged copy while the other two stay good, so each input of the program has to detect
        // the damage itself.
        for (int role = 0; role < 3; role++) {  // as the fixed volume, the mask, the moving volume
            std::string volumes[3] = {good, good, good};
            volumes[role] = path;
            RunResult r = runCommand(std::string(VORLITH_EXE) + " -F " + volumes[0] + " -m " + volumes[1] + " -M " +
                                     volumes[2] + " -O " + dir + "/out.dat -L 2x0");
            expectRefused(r, d.name, d.message, named(d, path), dir + "/out.dat");
            // The refusal has to come before the estimation is announced, not after time has been
            // spent on it.
            EXPECT_EQ(r.out.find("Estimating"), std::string::npos) << d.name;
        }
    }
}

TEST_F(HostileInputs, VorlithwarpRefusesDamagedVolumesAndCorrespondences)
{
    // The output path is fixed here, and each expectRefused below checks that same path.
    auto warp = [&](const std::string& moving, const std::string& correspondences) {
        return runCommand(std::string(VORLITHWARP_EXE) + " -M " + moving + " -O " + correspondences + " -W " + dir +
                          "/warped.nii.gz");
    };
    for (const Damage& d : volumeDamages()) {
        std::string path = damaged(d);
        expectRefused(warp(path, dir + "/pairs.dat"), d.name, d.message, named(d, path), dir + "/warped.nii.gz");
    }
    // The correspondence files get their own table because they are raw floats, while the changes
    // in Damage work on the bytes of a volume.
    struct Case {
        std::string name;
        std::vector<float> values;
        std::string message;
    };
    std::vector<float> infinite = pairs, negative = pairs, beyond = pairs, partial = pairs;
    // A value sits at 6 * record + field, with fields 0 to 2 the fixed position and 3 to 5 the
    // moving one. This is the moving y of record 3.
    infinite[6 * 3 + 4] = 1.0f / 0.0f;
    // The fixed y of record 2, just below the first voxel.
    negative[6 * 2 + 1] = -0.5f;
    // The fixed x of record 5. Voxel indices end at S - 1 = 15, so 16 is the first whole position
    // outside.
    beyond[6 * 5 + 0] = float(S);
    // Leaves 23 floats, which is three whole records and five values of a fourth. The message
    // counts the whole ones.
    partial.resize(6 * 3 + 5);
    std::vector<float> text;
    {
        // The line is 24 characters long, exactly six floats, so by its size it passes for one
        // record. The terminating zero is left out of the copy.
        const char letters[] = "0.5 1.5 2.5 3.5 4.5 5.5\n";  // a text file is not a correspondence file
        text.assign(reinterpret_cast<const float*>(letters), reinterpret_cast<const float*>(letters) + 6);
    }
    for (const Case& c : std::vector<Case>{
             {"infinite moving position", infinite, "record 3 holds a value that is not a finite number"},
             {"negative fixed position", negative, "record 2 has fixed position (12, -0.5, 2), outside the grid"},
             {"fixed position on the far border", beyond, "record 5 has fixed position (16, 7, 2), outside the grid"},
             {"three records and a partial one", partial, "holds 3 correspondences; at least four are needed"},
             {"text", text, "holds 1 correspondences"}}) {
        writeFloats(dir + "/bad.dat", c.values);
        expectRefused(warp(good, dir + "/bad.dat"), c.name, c.message, dir + "/bad.dat", dir + "/warped.nii.gz");
    }
    // Sparse: the size alone must refuse it, nothing is read.
    writeFloats(dir + "/vast.dat", pairs);
    // The size is 2^33 + 4 = 8589934596 bytes, or 2^31 + 1 floats, one more than 2^31. Stretching
    // the small file leaves a hole, so the test does not write 8 GiB.
    ASSERT_EQ(truncate((dir + "/vast.dat").c_str(), (off_t(1) << 33) + 4), 0);
    expectRefused(warp(good, dir + "/vast.dat"), "8 GiB", "holds 8589934596 bytes, more than the 2^31 values",
                  dir + "/vast.dat", dir + "/warped.nii.gz");
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    expectRefused(warp(dir + "/folder", dir + "/pairs.dat"), "folder as volume", "cannot be read: Is a directory",
                  dir + "/folder", dir + "/warped.nii.gz");

    // The refusal has to come from the grid and not from the points, so the correspondences are
    // valid for it: four records, the minimum, at (0,0,0), (1,0,0), (0,1,0) and (1,1,1). They lie
    // inside the 2x2x2 grid and not in one plane.
    std::string tiny = dir + "/tiny.nii.gz";
    writeFloatVolume(tiny, std::vector<float>(2 * 2 * 2, 0.0f), 2, 2, 2);
    std::vector<float> corners;
    for (int c = 0; c < 4; c++)
        corners.insert(corners.end(), {float(c & 1), float(c >> 1), float(c == 3), 0, 0, 0});
    writeFloats(dir + "/corners.dat", corners);
    expectRefused(warp(tiny, dir + "/corners.dat"), "2x2x2 volume", "the grid 2x2x2 has fewer than 3 voxels", "",
                  dir + "/warped.nii.gz");
}

TEST_F(HostileInputs, VorlithviewRefusesDamagedVolumes)
{
    for (const Damage& d : volumeDamages()) {
        std::string path = damaged(d);
        // The fixed and moving volumes stay good, so the damage arrives through one of the two
        // extra volumes. The first three characters of the option string, such as " -W", are added
        // to the case name to tell the two runs apart.
        for (const std::string& extra : {" -W " + path, " -m " + path}) {
            RunResult r = runCommand(std::string(VORLITHVIEW_EXE) + " -F " + good + " -M " + good + " -P " + dir +
                                     "/view.png" + extra);
            expectRefused(r, d.name + extra.substr(0, 3), d.message, named(d, path), dir + "/view.png");
        }
    }
}

// Both dense-field programs name K and the size of the spline system when it
// does not fit; the address space is limited so the allocation fails at once.
TEST_F(HostileInputs, SplineSystemTooLargeForMemoryIsNamed)
{
#ifdef VORLITH_ASAN
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    // Half of the 27000 grid points have an even coordinate sum, so 13500 are available and the
    // loops do reach 12000. At 450 points per layer they stop within the 27th of the 30 layers.
    const int grid = 30, K = 12000;
    std::vector<float> big;
    for (int k = 0; k < grid && int(big.size()) < 6 * K; k++)
        for (int j = 0; j < grid; j++)
            for (int i = 0; i < grid; i++)
                if ((i + j + k) % 2 == 0 && int(big.size()) < 6 * K)
                    big.insert(big.end(), {float(i), float(j), float(k), i + 0.5f, float(j), float(k)});
    writeFloats(dir + "/big.dat", big);
    std::string fixed = dir + "/grid.nii.gz";
    writeFloatVolume(fixed, std::vector<float>(grid * grid * grid, 0.0f), grid, grid, grid);
    // ulimit counts in KiB, so this is 400 MiB. It acts on the shell, and exec then turns that
    // shell into the program under the same limit. A single OpenBLAS thread keeps further threads
    // and their buffers from using up the address space.
    const std::string limit = "ulimit -v 409600 && OPENBLAS_NUM_THREADS=1 exec ";
    // The system has four rows more than there are correspondences, for the affine part of the
    // spline. 12004 * 12004 * 8 bytes are 1152768128, about 1.1 GiB and well above the limit.
    const std::string message = "Out of memory for the dense field: 12000 correspondences make a thin-plate-spline "
                                "system of 12004 x 12004 doubles (1.1 GiB). Use fewer correspondences";
    RunResult warp = runCommand(limit + VORLITHWARP_EXE + " -M " + fixed + " -O " + dir + "/big.dat -W " + dir +
                                "/warped.nii.gz");
    expectRefused(warp, "vorlithwarp", message, "", dir + "/warped.nii.gz");

    // vorlithscore gets as far as the field with any valid case folder.
    std::string landmarks;
    // The program wants 300 landmarks in each file. With fewer it stops with a message about
    // incomplete landmark files, as a later test shows, and the spline system would not be
    // reached.
    for (int l = 0; l < 300; l++)
        landmarks += "100 100 20\n";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program reads it.
    std::ofstream(dir + "/copd1_300_iBH_xyz_r1.txt") << landmarks;
    std::ofstream(dir + "/copd1_300_eBH_xyz_r1.txt") << landmarks;
    RunResult score = runCommand(limit + VORLITHSCORE_EXE + " -f " + dir + " -C 1 -F " + fixed + " -O " + dir +
                                 "/big.dat");
    expectRefused(score, "vorlithscore", message, "", dir + "/none");
    // The refusal must not be followed by a score.
    EXPECT_EQ(score.out.find("Average TRE"), std::string::npos);
}

// Volumes that can be read but leave no room for the run-long working planes.
TEST_F(HostileInputs, GridTooLargeForMemoryIsNamed)
{
#ifdef VORLITH_ASAN
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    const std::string limit = "ulimit -v 409600 && OPENBLAS_NUM_THREADS=1 exec ";
    // A 300^3 volume of floats takes about 103 MiB and fits under the 400 MiB limit, but five
    // working planes of that size take 540000000 bytes, about 0.5 GiB, and do not. The 200^3
    // volumes need about 31 MiB each.
    const int large = 300, medium = 200;
    std::string moving = dir + "/large.nii.gz", fixed = dir + "/medium.nii.gz";
    writeFloatVolume(moving, std::vector<float>(size_t(large) * large * large, 0.0f), large, large, large);
    writeFloatVolume(fixed, std::vector<float>(size_t(medium) * medium * medium, 0.0f), medium, medium, medium);
    RunResult warp = runCommand(limit + VORLITHWARP_EXE + " -M " + moving + " -O " + dir + "/pairs.dat -W " + dir +
                                "/warped.nii.gz");
    expectRefused(warp, "vorlithwarp",
                  "Out of memory for the 300x300x300 grid: its 5 working planes of floats take 0.5 GiB.", "",
                  dir + "/warped.nii.gz");
    // A mask that marks voxels: an empty one is refused before anything is allocated.
    const std::string mask = dir + "/ones.nii.gz";
    writeFloatVolume(mask, std::vector<float>(size_t(medium) * medium * medium, 1.0f), medium, medium, medium);
    RunResult registration = runCommand(limit + VORLITH_EXE + " -F " + fixed + " -M " + fixed + " -m " + mask +
                                        " -O " + dir + "/out.dat");
    // How many planes it had taken depends on how much address space the
    // workers reserved first (they read the volumes side by side).
    expectRefused(registration, "vorlith", "Out of memory for the 200x200x200 grid: its ", "", dir + "/out.dat");
    // The number between the two parts of the message varies, so the text after it is checked
    // separately.
    EXPECT_NE(registration.out.find("working planes of floats take"), std::string::npos) << registration.out;
}

TEST_F(HostileInputs, VorlithscoreRefusesDamagedVolumesAndLandmarks)
{
    auto score = [&](const std::string& fixed) {
        return runCommand(std::string(VORLITHSCORE_EXE) + " -f " + dir + " -C 1 -F " + fixed + " -O " + dir +
                          "/pairs.dat");
    };
    // The folder holds no landmark files yet, so these runs also show that the fault of the volume
    // is reported even when the landmarks are missing.
    for (const Damage& d : volumeDamages()) {
        std::string path = damaged(d);
        expectRefused(score(path), d.name, d.message, named(d, path), dir + "/none");
    }
    struct Case {
        std::string name, inhale, message;
    };
    std::string complete;
    for (int l = 0; l < 300; l++)
        complete += "100 100 20\n";
    // The two numbers count the inhale and exhale landmarks. Reading stops at the first bad line:
    // one good line before "100 x 20" gives 1, and a leading line with nan gives 0 although 300
    // good lines follow it.
    for (const Case& c : std::vector<Case>{{"empty", "", "only 0+300 locations founds"},
                                           {"words", "one two three\n", "only 0+300 locations founds"},
                                           {"number then text", "100 100 20\n100 x 20\n", "only 1+300 locations"},
                                           {"not a number", "100 nan 20\n" + complete, "only 0+300 locations"}}) {
        // Both files are written anew for each case, so nothing of the previous inhale file
        // remains.
        std::ofstream(dir + "/copd1_300_iBH_xyz_r1.txt") << c.inhale;
        std::ofstream(dir + "/copd1_300_eBH_xyz_r1.txt") << complete;
        RunResult r = score(good);
        expectRefused(r, c.name, c.message, "", dir + "/none");
        EXPECT_NE(r.out.find("No TRE for case#1: the landmark files in " + dir + " are incomplete."),
                  std::string::npos)
            << c.name << ": " << r.out;
    }
}

TEST_F(HostileInputs, VorlithprepRefusesShortAndOddRawScans)
{
    struct Case {
        std::string name;
        size_t inhaleBytes;
        std::string message;
    };
    // One slice of 16-bit samples is 524288 bytes. With one byte less, 262143 whole samples remain
    // of the 262144 needed, and a single byte makes no sample at all.
    const size_t slice = 512 * 512 * 2;
    for (const Case& c : std::vector<Case>{{"empty", 0, "holds less than one 512 x 512 slice (0 samples)"},
                                           {"one byte", 1, "(0 samples)"},
                                           {"a slice less a byte", slice - 1, "(262143 samples)"},
                                           {"2^31 samples (sparse)", size_t(1) << 32,
                                            "holds 2147483648 samples, more than this system can index"}}) {
        // Short files are written for real. The long one is 2^32 bytes, or 2147483648 samples, and
        // is stretched from an empty file so that it takes almost no disk space.
        if (c.inhaleBytes < slice) {
            writeBytes(dir + "/copd1_iBHCT.img", std::vector<unsigned char>(c.inhaleBytes, 7));
        } else {
            writeBytes(dir + "/copd1_iBHCT.img", {});
            ASSERT_EQ(truncate((dir + "/copd1_iBHCT.img").c_str(), off_t(c.inhaleBytes)), 0);
        }
        // The exhale scan is one complete slice, which leaves the inhale scan as the one at fault.
        writeBytes(dir + "/copd1_eBHCT.img", std::vector<unsigned char>(slice, 0));
        RunResult r = runCommand(std::string(VORLITHPREP_EXE) + " -f " + dir + " -C 1 -F " + dir + "/f.nii.gz -M " +
                                 dir + "/m.nii.gz");
        expectRefused(r, c.name, c.message, dir + "/copd1_iBHCT.img", dir + "/f.nii.gz");
        // The program has two outputs. expectRefused has checked the fixed one, and the moving one
        // must be missing as well.
        EXPECT_FALSE(exists(dir + "/m.nii.gz")) << c.name;
    }
}

}  // namespace

namespace {

// Volumes that read well but cannot be computed on: non-finite voxels, a grid
// too small for the dense field, too few keypoints for it.
TEST_F(HostileInputs, VolumesThatCannotBeComputedOnAreRefusedBeforeTheWork)
{
    // One NaN and both infinities go to three different voxels, which is why the message has to
    // count exactly 3 of 16^3 = 4096.
    std::vector<float> holes = volume;
    holes[5] = std::nanf("");
    holes[700] = 1.0f / 0.0f;
    holes[701] = -1.0f / 0.0f;
    const std::string bad = dir + "/holes.nii.gz";
    writeFloatVolume(bad, holes, S, S, S);
    const std::string counted = "holds 3 voxels that are not finite numbers (NaN or infinite) of 4096";
    for (int role = 0; role < 3; role++) {  // as the fixed volume, the mask, the moving volume
        std::string volumes[3] = {good, good, good};
        volumes[role] = bad;
        RunResult r = runCommand(std::string(VORLITH_EXE) + " -F " + volumes[0] + " -m " + volumes[1] + " -M " +
                                 volumes[2] + " -O " + dir + "/out.dat");
        expectRefused(r, "non-finite voxels, role " + std::to_string(role), counted, bad, dir + "/out.dat");
        // The voxels must be checked before the estimation begins, whichever volume holds the bad
        // ones.
        EXPECT_EQ(r.out.find("Estimating"), std::string::npos) << r.out;
    }
    expectRefused(runCommand(std::string(VORLITHWARP_EXE) + " -M " + bad + " -O " + dir + "/pairs.dat -W " + dir +
                             "/warped.nii.gz"),
                  "vorlithwarp", "The moving volume " + bad + " " + counted, "", dir + "/warped.nii.gz");
    expectRefused(runCommand(std::string(VORLITHMASK_EXE) + " -F " + bad + " -O " + dir + "/mask.nii.gz"),
                  "vorlithmask", "The fixed volume " + bad + " " + counted, "", dir + "/mask.nii.gz");

    // Each case runs the registration on a small grid of noise used as both the fixed and the
    // moving volume.
    struct Case {
        int m, n, o;
        std::string options, message;  // an empty message: the run completes
    };
    for (const Case& c : std::vector<Case>{
             {2, 2, 2, "", "is 2x2x2; registration needs at least 3x3x3 voxels"},
             {S, S, 2, " -L 4x0", "is 16x16x2; registration needs at least 3x3x3 voxels"},
             {1, S, S, " -N 1x1", "is 1x16x16; registration needs at least 3x3x3 voxels"},
             // One window of the non-maximum suppression covers the grid: one keypoint.
             {3, 3, 3, "", "Only 1 keypoints found inside the mask on level 0; its dense field needs at least four"},
             {3, 3, 3, " -N 1x1 -L 2x1 -R 1x1", ""}}) {
        std::vector<float> small(size_t(c.m) * c.n * c.o);
        // Seeded inside the loop, so the noise of a case does not depend on the cases before it.
        std::mt19937 rng(3);
        for (float& v : small)
            v = std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng);
        const std::string path = dir + "/small.nii.gz", mask = dir + "/full.nii.gz";
        writeFloatVolume(path, small, c.m, c.n, c.o);
        // The mask marks each voxel, so a shortage of keypoints comes from the grid and the
        // options, not from the mask.
        writeFloatVolume(mask, std::vector<float>(small.size(), 1.0f), c.m, c.n, c.o);
        RunResult r = runCommand(std::string(VORLITH_EXE) + " -F " + path + " -M " + path + " -m " + mask + " -O " +
                                 dir + "/out.dat" + c.options);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.out;
            // With these options all 27 voxels of the 3x3x3 grid become keypoints, each written as
            // six floats of four bytes: 648 bytes.
            EXPECT_EQ(readAllBytes(dir + "/out.dat").size(), size_t(27 * 6 * 4)) << r.out;
            // The output is removed because a refused case placed after this one would otherwise
            // find it and fail.
            removeTree(dir + "/out.dat");
        } else {
            expectRefused(r, c.message, c.message, "", dir + "/out.dat");
            // The refusal must come before the feature step is announced in the output.
            EXPECT_EQ(r.out.find("MIND-SSC"), std::string::npos) << r.out;
        }
    }
}

// A level whose costs and marginals do not fit in the address space ends in
// the level's out-of-memory message, whether the limit strikes at the first
// row buffer or later in the matching.
TEST_F(HostileInputs, LevelTooLargeForMemoryIsNamed)
{
#ifdef VORLITH_ASAN
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
    // The volume itself is just 64000 floats, so the memory goes into the matching. The option -L
    // 12x0 gives 15625 labels, which is 25^3 with 25 = 2 * 12 + 1 steps on each axis.
    const int G = 40;
    std::mt19937 rng(11);
    std::vector<float> noise(size_t(G) * G * G);
    for (float& v : noise)
        v = std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng);
    writeFloatVolume(dir + "/noise.nii.gz", noise, G, G, G);
    writeFloatVolume(dir + "/full.nii.gz", std::vector<float>(noise.size(), 1.0f), G, G, G);
    // Both limits lie below the level's resident peak (about 1.5 GiB), so the
    // refusal does not depend on how much address space the workers reserve.
    for (const char* limit : {"1000000", "1400000"}) {
        // In KiB, the limits are about 0.95 and 1.34 GiB.
        RunResult r = runCommand(std::string("ulimit -v ") + limit + " && OPENBLAS_NUM_THREADS=1 exec " + VORLITH_EXE +
                                 " -F " + dir + "/noise.nii.gz -M " + dir + "/noise.nii.gz -m " + dir +
                                 "/full.nii.gz -O " + dir + "/out.dat -N 2x2 -L 12x0");
        expectRefused(r, limit, "Out of memory on level 0: ", "", dir + "/out.dat");
        // The number of keypoints before this text is left open, and the label count is checked.
        EXPECT_NE(r.out.find("keypoints with 15625 labels each need about"), std::string::npos) << limit << r.out;
    }
}

// Files are checked before the long work: the message names the file and
// the option, and nothing is computed or written.
TEST_F(HostileInputs, MissingFilesAndFoldersAreReportedAtTheStart)
{
    // A folder stands where a file is expected, while absent is never created, so paths below it
    // lack their parent folder.
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    const std::string absent = dir + "/absent";
    // The inputs are valid, so the cases that extend this command fail on the path they add.
    const std::string warp = std::string(VORLITHWARP_EXE) + " -M " + good + " -O " + dir + "/pairs.dat";
    // notReached is text that must be missing from stdout. It belongs to a later stage, such as
    // "Read image", so its absence shows that the check came first.
    struct Case {
        std::string command, message, notReached;
    };
    // In each command the other paths are usable, so the message has to point at one option. For
    // the -Y case, pairs.dat serves as an existing file for -X, and its contents do not matter
    // because the run ends before reading them.
    for (const Case& c : std::vector<Case>{
             {std::string(VORLITH_EXE) + " -F " + good + " -M " + good + " -m " + good + " -O " + absent + "/out.dat",
              "File error. Could not write file " + absent + "/out.dat: No such file or directory. Check -O (output "
              "correspondence file): create the folder " + absent + " first",
              "Read image"},
             {std::string(VORLITH_EXE) + " -F " + good + " -M " + good + " -m " + good + " -O " + dir + "/folder",
              "Could not write file " + dir + "/folder: Is a directory. Check -O", "Read image"},
             {warp + " -W " + absent + "/w.nii.gz", "Could not write file " + absent + "/w.nii.gz: No such file or "
              "directory. Check -W (warped volume to write)", "Read image"},
             {warp + " -W " + dir + "/w.nii.gz -J " + dir + "/folder", "Check -J (Jacobian", "Read image"},
             {warp + " -W " + dir + "/w.nii.gz -F " + good + " -X " + absent + ".csv -Y " + dir + "/y.csv",
              "File error. Could not read file " + absent + ".csv: No such file or directory. Check -X (points of the "
              "fixed volume).",
              "Read image"},
             {warp + " -W " + dir + "/w.nii.gz -F " + good + " -X " + dir + "/pairs.dat -Y " + absent + "/y.csv",
              "Check -Y (moved points to write)", "Read image"},
             {std::string(VORLITHSCORE_EXE) + " -f " + absent + " -C 1 -F " + good + " -O " + dir + "/pairs.dat",
              "Error in landmark file, only 0+0 locations founds\nNo TRE for case#1: the landmark files in " + absent +
                  " are incomplete.",
              "Time for dense TPS"},
             {std::string(VORLITHPREP_EXE) + " -f " + dir + " -C 1 -F " + dir + "/f.nii.gz -M " + absent + "/m.nii.gz",
              "Check -M (moving volume to write)", "reading binary volume"},
             {std::string(VORLITHMASK_EXE) + " -F " + good + " -O " + absent + "/mask.nii.gz",
              "Check -O (lung mask to write)", "Read image"},
             {std::string(VORLITHSYNTH_EXE) + " -P " + absent + "/pair -C 1", "Check -P (prefix of the prepared pair)",
              "written"},
             {std::string(VORLITHSYNTH_EXE) + " -f " + absent + " -C 1", "Check -f (output folder of the raw case)",
              "written"},
             {std::string(VORLITHVIEW_EXE) + " -F " + good + " -M " + good + " -P " + dir + "/folder",
              "Check -P (PNG to write)", "Read image"},
             {std::string(VORLITHERRORS_EXE) + " -E " + dir + "/pairs.dat -P " + absent + "/e.png",
              "Check -P (PNG to write)", "pairs.dat"}}) {
        // expectRefused does not fit here: some output paths are folders that exist before the
        // run, so a check for a missing output would fail.
        RunResult r = runCommand(c.command);
        EXPECT_EQ(r.status, 1) << c.command << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.command << "\n" << r.out;
        EXPECT_EQ(r.out.find(c.notReached), std::string::npos) << c.command << "\n" << r.out;
    }
    // vorlithscore names the landmark file it could not read on standard error.
    RunResult r = runCommand(std::string(VORLITHSCORE_EXE) + " -f " + absent + " -C 1 -F " + good + " -O " + dir +
                             "/pairs.dat");
    EXPECT_NE(r.err.find(absent + "/copd1_300_iBH_xyz_r1.txt: No such file or directory"), std::string::npos) << r.err;
    // A device is written where it is.
    r = runCommand(std::string(VORLITHERRORS_EXE) + " -E " + dir + "/none.csv -P /dev/null");
    // The complaint concerns the missing errors file, so the check of -P has accepted /dev/null
    // and the program has gone on to its input.
    EXPECT_NE(r.out.find("none.csv cannot be read"), std::string::npos) << r.out;
}

}  // namespace
