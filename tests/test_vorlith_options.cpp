// vorlith's command line: usage, counting, level pairs and refused values,
// through parseArguments and through the real program.
#include <gtest/gtest.h>

#include <cstring>

#include "registration/options.h"
#include "testutil.h"

namespace {

// Exercises the command line at two levels. parse() calls the parser inside the test process and
// compares the returned parameters and printed text, which suits input that is accepted or merely
// warned about. runVorlith() starts the built executable, which suits refusals, since they show in
// the exit status. There 255 stands for a refused command line and 1 for a run that got past it
// and failed on its volumes. Usage and warnings are compared verbatim, so a change of wording in
// the program has to be repeated here.
const std::string usageBlock =
    "=============================================================\n"
    "Usage (required input arguments):\n"
    "./vorlith -F fixed.nii.gz -M moving.nii.gz -m fixed_mask.nii.gz -O output.dat\n"
    "optional parameters:\n"
    " -a <regularisation parameter alpha> (default 1.0)\n"
    " -L <maximum search radius - each level> (default 16x8)\n"
    " -N <cube-length of non-maximum suppression> (default 6x3)\n"
    " -Q <quantisation of search step size> (default 2x1)\n"
    " -R <size (radius) of patch for similarity> (default 3x2)\n"
    " -S <skipping of patch for similarity> (default 2x1)\n"
    " -s <sigma of Foerstner operator> (default 1.4)\n"
    "=============================================================\n";

// The cases that use this line must end before any of these paths is opened.
const std::string required = " -F f.nii -M m.nii -m k.nii -O o.dat";

// Parses words after the program name, returning what was printed too.
RegistrationParameters parse(std::vector<std::string> words, std::string* printed = nullptr)
{
    // The list was taken by value, so adding the program name as argv[0] leaves the caller's words
    // alone.
    words.insert(words.begin(), "vorlith");
    std::vector<char*> argv;
    // The reference is essential: argv keeps pointers into these strings, and pointers into a
    // per-iteration copy would dangle. For the same reason words must not change after this loop.
    for (std::string& w : words)
        argv.push_back(&w[0]);
    testing::internal::CaptureStdout();
    RegistrationParameters p = vorlith::parseArguments(int(argv.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    if (printed)
        *printed = out;
    return p;
}

// The required pairs come first, so a test's extra words are the only thing that varies. An extra
// option at the very end has nothing after it to take as its value.
std::vector<std::string> withRequired(std::vector<std::string> extra)
{
    std::vector<std::string> words = {"-F", "f.nii", "-M", "m.nii", "-m", "k.nii", "-O", "o.dat"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// The arguments are joined directly to the executable's path, so they must be empty or begin with
// a space.
RunResult runVorlith(const std::string& arguments) { return runCommand(std::string(VORLITH_EXE) + arguments); }

}  // namespace

TEST(VorlithOptions, DefaultsAndNames)
{
    std::string printed;
    RegistrationParameters p = parse(withRequired({}), &printed);
    // Warnings go to stdout, so an empty string shows that no argument was complained about.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(p.fixedPath, "f.nii");
    EXPECT_EQ(p.movingPath, "m.nii");
    EXPECT_EQ(p.maskPath, "k.nii");
    EXPECT_EQ(p.outputPath, "o.dat");
    EXPECT_EQ(p.nonMax[0], 6);
    EXPECT_EQ(p.nonMax[1], 3);
    EXPECT_EQ(p.patchRadius[0], 3);
    EXPECT_EQ(p.patchRadius[1], 2);
    EXPECT_EQ(p.searchRadius[0], 16);
    EXPECT_EQ(p.searchRadius[1], 8);
    EXPECT_EQ(p.quant[0], 2);
    EXPECT_EQ(p.quant[1], 1);
    EXPECT_EQ(p.skip[0], 2);
    EXPECT_EQ(p.skip[1], 1);
    EXPECT_EQ(p.alpha, 1.0f);
    EXPECT_EQ(p.sigma, 1.4f);
}

TEST(VorlithOptions, LevelPairsAndNumbers)
{
    struct Case {
        std::vector<std::string> extra;
        int level0, level1;
        std::string printed;
    };
    // A malformed pair still stores its leading number: "12" and "12X4" set level 0 to 12, warn,
    // and leave level 1 at its default of 8. "foo" has no leading number, so both defaults stay.
    // The separator is a lower-case x, and -Lradius is taken as -L.
    std::vector<Case> cases = {
        {{"-L", "12x4"}, 12, 4, ""},
        {{"-L", "12"}, 12, 8, "Invalid length of L should be 2, e.g. 5x4\n"},
        {{"-L", "12X4"}, 12, 8, "Invalid length of L should be 2, e.g. 5x4\n"},
        {{"-L", "foo"}, 16, 8, "Invalid length of L should be 2, e.g. 5x4\n"},
        {{"-Lradius", "5x3"}, 5, 3, ""},
    };
    for (const Case& c : cases) {
        std::string printed;
        RegistrationParameters p = parse(withRequired(c.extra), &printed);
        EXPECT_EQ(p.searchRadius[0], c.level0) << c.extra[1];
        EXPECT_EQ(p.searchRadius[1], c.level1) << c.extra[1];
        EXPECT_EQ(printed, c.printed) << c.extra[1];
    }
    std::string printed;
    RegistrationParameters p = parse(withRequired({"-a", "0.5", "-s", "2", "-N", "4x2", "-Q", "3x2", "-R", "2x1",
                                                   "-S", "1x1", "-x", "value"}),
                                     &printed);
    EXPECT_EQ(p.alpha, 0.5f);
    EXPECT_EQ(p.sigma, 2.0f);
    EXPECT_EQ(p.nonMax[0], 4);
    EXPECT_EQ(p.quant[1], 2);
    EXPECT_EQ(p.patchRadius[0], 2);
    EXPECT_EQ(p.skip[0], 1);
    // An unknown option is reported and parsing goes on; the bare word after it is passed over
    // silently.
    EXPECT_EQ(printed, "Invalid option: -x use -h for help\n");

    // A negative value is visited as an argument of its own.
    p = parse(withRequired({"-s", "-1.5", "-s", "2.5"}), &printed);
    // The later -s wins. The line is accepted although a lone negative sigma is refused, so it is
    // the final value that counts.
    EXPECT_EQ(p.sigma, 2.5f);
    EXPECT_EQ(printed, "Invalid option: -1.5 use -h for help\n");
    p = parse(withRequired({"-a", "0", "-s", " 1e-1"}), &printed);
    // Zero is a legal alpha, whereas sigma has to be above 0.
    EXPECT_EQ(p.alpha, 0.0f);
    EXPECT_EQ(p.sigma, 0.1f);
    // The refinement level's other values are unused when it is off.
    p = parse(withRequired({"-L", "16x0", "-N", "6x0", "-S", "2x0"}), &printed);
    EXPECT_EQ(p.searchRadius[1], 0);
}

// --accurate brings its own alpha; an -a on the line wins wherever it stands.
TEST(VorlithOptions, AccurateAlphaYieldsToAnExplicitOne)
{
    struct Case {
        std::vector<std::string> extra;
        float alpha;
    };
    // In the third case the explicit 1.0 equals the default, so comparing alpha with its default
    // cannot tell whether -a was given. The last case rules out 0 as a marker for "not given" as
    // well.
    const std::vector<Case> cases = {
        {{}, 1.0f},
        {{"--accurate"}, accurateAlpha},
        {{"--accurate", "-a", "1.0"}, 1.0f},
        {{"-a", "2", "--accurate"}, 2.0f},
        {{"-a", "0", "--accurate"}, 0.0f},
    };
    for (const Case& c : cases) {
        RegistrationParameters p = parse(withRequired(c.extra));
        EXPECT_EQ(p.alpha, c.alpha) << testing::PrintToString(c.extra);
    }
}

TEST(VorlithProgram, UsageAndCounting)
{
    // Help is recognised when -h or -help comes first, even with all required options behind it.
    for (const std::string& args : {std::string(""), std::string(" a b c"), std::string(" -h a b c"),
                                    std::string(" -help") + required}) {
        RunResult r = runVorlith(args);
        EXPECT_EQ(r.status, 255) << args;
        EXPECT_EQ(r.out, usageBlock) << args;
    }
    struct Case {
        std::string args;
        std::string out;
    };
    // The count covers occurrences of the four required options, repeats included, so a second -F
    // makes five and is rejected like three. In the last case -h is not in first place, so it is
    // only an invalid option and the run goes on to its files.
    std::vector<Case> cases = {
        {" -F f -M m -m k", "Missing argmuents (only 3 provided) use -h for help.\n"},
        {" -F f -F g -M m -m k -O o", "Missing argmuents (only 5 provided) use -h for help.\n"},
        {" -F f -M m -m k -O o -h x", "Invalid option: -h use -h for help\nFile error. Did not find file. Exiting.\n"},
    };
    for (const Case& c : cases) {
        RunResult r = runVorlith(c.args);
        EXPECT_EQ(r.out, c.out) << c.args;
    }
    EXPECT_EQ(runVorlith(cases[0].args).status, 255);
    EXPECT_EQ(runVorlith(cases[2].args).status, 1);
}

TEST(VorlithProgram, RefusesWhatWouldBreakTheRun)
{
    // One character over the limit of 199, so this is the shortest name to be refused.
    std::string longName(200, 'x');
    struct Case {
        std::string args;
        std::string needle;
    };
    // The first case repeats -F, which brings the count to four, so only a check by name finds -O
    // absent. 641 is the first radius past the limit of 640. The nan cases matter because
    // comparisons with NaN are false: a plain test for sigma <= 0 would let it through.
    std::vector<Case> cases = {
        {" -F f -F g -M m -m k", "Missing option -O"},
        {required + " -a", "Option -a (regularisation parameter alpha) needs a value"},
        {" -M m -m k -O o -F " + longName, "is 200 characters long; at most 199 are accepted"},
        {required + " -Q 0x1", "-Q"},
        {required + " -S 2x0", "-S"},
        {required + " -R -1x2", "-R"},
        {required + " -L 16x-1", "-L"},
        {required + " -N 0x3", "-N"},
        {required + " -s 0", "-s"},
        {required + " -s -1.4", "-s"},
        {required + " -s 1e30", "it must be at most 1000"},
        {required + " -s nan", "it must be above 0"},
        {required + " -a inf", "alpha): it must be a finite number"},
        {required + " -a nan", "alpha): it must be a finite number"},
        {required + " -L 641x8", "-L (maximum search radius): each level takes at most 640"},
        {required + " -L 8x2000000000", "each level takes at most 640"},
        {required + " -R 3x99999", "-R"},
        {required + " -Q 2000000000x1", "-Q"},
    };
    for (const Case& c : cases) {
        RunResult r = runVorlith(c.args);
        EXPECT_EQ(r.status, 255) << c.args;
        EXPECT_NE(r.out.find(c.needle), std::string::npos) << c.args << "\n" << r.out;
        // Without a file error in the output, the refusal must have come before the program tried
        // its volumes.
        EXPECT_EQ(r.out.find("File error"), std::string::npos) << c.args;
    }
}

TEST(VorlithProgram, VolumesOnDifferentGridsAreRefused)
{
    std::string dir = makeTempDir();
    // The grids differ only in the third extent, 4 against 5. The fixed volume doubles as the
    // mask, so the moving volume is the only one that does not fit.
    std::vector<float> a(4 * 4 * 4, 1.0f), b(4 * 4 * 5, 1.0f);
    writeFloatVolume(dir + "/a.nii.gz", a, 4, 4, 4);
    writeFloatVolume(dir + "/b.nii.gz", b, 4, 4, 5);
    RunResult r =
        runVorlith(" -F " + dir + "/a.nii.gz -M " + dir + "/b.nii.gz -m " + dir + "/a.nii.gz -O " + dir + "/o");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("4x4x5"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("4x4x4"), std::string::npos) << r.out;
    // EXPECT records a failure and carries on, so the directory is removed even then; a failing
    // ASSERT would return before this line.
    removeTree(dir);
}
