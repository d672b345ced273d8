// The command-line frame: numbers read or refused, errors printed by the frame,
// and every program's refusal of option values that are no number (status
// 255, the option and the value named, nothing written).
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "testutil.h"

namespace {

// Hands the frame an error with three parts. The test below expects the first on standard output,
// the second as the returned status and the third on standard error.
int failingRun(int, char**) { throw ProgramError("The message.\n", 7, "the note\n"); }
// Returns its argument count, so a status of 1 from a one-word command line shows that the frame
// passes on both argc and the return value.
int passingRun(int argc, char**) { return argc; }

// Names in folder, but for . and ..
std::vector<std::string> folderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as a folder without entries.
    if (dir == nullptr)
        return names;
    // The entry belongs to the directory stream and may be overwritten by the next readdir, so its
    // name is copied into a string.
    while (dirent* entry = readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
            names.push_back(entry->d_name);
    closedir(dir);
    return names;
}

}  // namespace

TEST(CliNumbers, WholeWordsOnly)
{
    // decimal and whole say whether readDecimal and readWhole accept the word. value is what an
    // accepting reader must store, and is not looked at when both refuse.
    struct Case {
        const char* word;
        bool decimal, whole;
        double value;
    };
    // A leading blank is accepted, a trailing one is not. "1e3" and "0x10" are decimals (1000 and
    // 16) but not whole numbers, and the twenty nines fit a double, as 1e20, but exceed the
    // largest long long, about 9.2e18.
    const Case cases[] = {
        {"1.5", true, false, 1.5},  {"-2", true, true, -2.0},   {" 3", true, true, 3.0},  {"1e3", true, false, 1000.0},
        {"1.4abc", false, false, 0}, {"1x", false, false, 0},   {"abc", false, false, 0}, {"", false, false, 0},
        {"3 ", false, false, 0},     {"1e", false, false, 0},   {"0x10", true, false, 16.0},
        {"99999999999999999999", true, false, 1e20},
    };
    for (const Case& c : cases) {
        // No word in the table stands for -7, so finding it afterwards proves that a refusing
        // reader left its output alone.
        double d = -7.0;
        long long w = -7;
        EXPECT_EQ(readDecimal(c.word, d), c.decimal) << '"' << c.word << '"';
        EXPECT_EQ(readWhole(c.word, w), c.whole) << '"' << c.word << '"';
        // Exact comparison is right here: each accepted word must give the very double that the
        // literal in the table gives.
        if (c.decimal)
            EXPECT_EQ(d, c.value) << c.word;
        else
            EXPECT_EQ(d, -7.0) << c.word;
        if (c.whole)
            EXPECT_EQ(double(w), c.value) << c.word;
        else
            EXPECT_EQ(w, -7) << c.word;
    }
}

TEST(CliFrame, PrintsTheErrorAndReturnsItsStatus)
{
    // argv holds pointers to writable characters, so the name is an array and not a string
    // literal. The closing null follows the convention of main.
    char name[] = "program";
    char* argv[] = {name, nullptr};
    // Both runs fall within one capture, so the exact comparisons below also require the passing
    // run to print nothing on either stream.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int failed = runProgram(1, argv, failingRun);
    int passed = runProgram(1, argv, passingRun);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed, 7);
    EXPECT_EQ(passed, 1);
    EXPECT_EQ(out, "The message.\n");
    EXPECT_EQ(err, "the note\n");
}

// Each program with a value that is no number, or out of range: refused
// before anything is read or written, with exactly the messages below.
TEST(CliFrame, EveryProgramRefusesValuesThatAreNoNumber)
{
    // The commands name files in this fresh folder, but the test creates none of them, so an entry
    // found later was written by a program.
    const std::string dir = makeTempDir();
    const std::string d = dir + "/";
    // Each base command carries its file options with plausible names, and the cases append the
    // value to be refused, so the expected message can only concern that value.
    const std::string vorlith = std::string(VORLITH_EXE) + " -F " + d + "f.nii -M " + d + "m.nii -m " + d +
                                "k.nii -O " + d + "o.dat";
    const std::string prep = std::string(VORLITHPREP_EXE) + " -f " + d + " -F " + d + "f.nii.gz -M " + d + "m.nii.gz";
    const std::string score = std::string(VORLITHSCORE_EXE) + " -f " + d + " -F " + d + "f.nii.gz -O " + d + "o.dat";
    const std::string view = std::string(VORLITHVIEW_EXE) + " -F " + d + "f.nii.gz -M " + d + "m.nii.gz -P " + d +
                             "v.png";
    const std::string synth = std::string(VORLITHSYNTH_EXE) + " -P " + d + "pair";
    const std::string warp = std::string(VORLITHWARP_EXE) + " -M " + d + "m.nii.gz -O " + d + "o.dat -W " + d +
                             "w.nii.gz";
    const std::string mask = std::string(VORLITHMASK_EXE) + " -F " + d + "f.nii.gz -O " + d + "k.nii.gz";
    // Left without a full stop because the sentence has two endings: "abc" ends after "decimal
    // number", while "-1" is a number out of range and continues with " of at least 0".
    const std::string alpha = " for -a (regularisation parameter alpha): give a decimal number";
    const std::string sigma = " for -s (sigma of Foerstner operator): give a decimal number.\n";
    const std::string caseRange = " for -C (case number): give a whole number from 1 to 10.\n";
    const std::string workers = " for -T (number of worker threads): give a whole number from 1 to 4096.\n";
    struct Case {
        std::string command;
        std::string out;
    };
    // The expected text is the whole standard output, not a part of it. A word such as -1 after -a
    // must be taken as its value and not as another option. The quotes '' pass an empty word, so
    // that message has two blanks in a row, one from "Invalid value " and one from the start of
    // sigma. 99999999999 exceeds a 32-bit int and must be named in full, not as a wrapped number.
    const Case cases[] = {
        {vorlith + " -a abc", "Invalid value abc" + alpha + ".\n"},
        {vorlith + " -a 0.5x", "Invalid value 0.5x" + alpha + ".\n"},
        {vorlith + " -a -1", "Invalid value -1" + alpha + " of at least 0.\n"},
        {vorlith + " -a -1e-3", "Invalid value -1e-3" + alpha + " of at least 0.\n"},
        {vorlith + " -s 1.4abc", "Invalid value 1.4abc" + sigma},
        {vorlith + " -s ''", "Invalid value " + sigma},
        {vorlith + " -T 4x", "Invalid value 4x" + workers},
        // Messages printed before the refusal keep their place.
        {vorlith + " -x 1 -L 12 -s two", "Invalid option: -x use -h for help\n"
                                         "Invalid length of L should be 2, e.g. 5x4\n"
                                         "Invalid value two" + sigma},
        {prep + " -C 1x", "Invalid value 1x" + caseRange},
        {prep + " -C 2.5", "Invalid value 2.5" + caseRange},
        {prep + " -C 99999999999", "Invalid value 99999999999" + caseRange},
        {score + " -C abc", "Invalid value abc" + caseRange},
        {score + " -C 1x", "Invalid value 1x" + caseRange},
        {view + " -f " + d + " -C 1x", "Invalid value 1x" + caseRange},
        {view + " -c 2x",
         "Invalid checkerboard square for -c: 2x; give a whole number of voxels (0 for differences).\n"},
        {view + " -w 0,1x", "Invalid window for -w: 0,1x; give low,high with low < high, e.g. -1000,200.\n"},
        {synth + " -C 1x", "Invalid value 1x" + caseRange},
        {synth + " -C 1 -Z 2mm", "The value of -Z must be a positive number, not \"2mm\".\n"},
        {synth + " -C 1 -s 1x", "The seed must be a whole number, not \"1x\".\n"},
        {warp + " -T 0", "Invalid value 0" + workers},
        {mask + " -T many", "Invalid value many" + workers},
    };
    for (const Case& c : cases) {
        RunResult r = runCommand(c.command);
        EXPECT_EQ(r.status, 255) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        // The folder is shared by all cases and checked after each one, so the first failure names
        // the command that left a file. Later cases then fail too, since nothing is cleared in
        // between.
        EXPECT_TRUE(folderEntries(dir).empty()) << c.command;
    }
    removeTree(dir);
}

// --help: the command line, one line per option (meaning, unit, default,
// range) and an example, status 0; --version: the name and version.
TEST(CliFrame, LongFlagsSetWithoutAValue)
{
    // Both variables are set through lambdas that capture them by reference, so they must stay
    // alive for as long as options and flags are used.
    bool accurate = false;
    std::string folder;
    const std::vector<CliOption> options = {
        {'f', true, true, "folder", [&](const char* v) { folder = v; }, "", "", ""}};
    const std::vector<CliFlag> flags = {{"accurate", "the accurate path", [&] { accurate = true; }}};
    const CliHelp help{"prog", "./prog -f folder [--accurate]", "./prog -f x --accurate"};
    // The flag stands before -f on purpose: if it consumed a value it would swallow "-f", and
    // folder would not become "there".
    std::vector<std::string> words = {"prog", "--accurate", "-f", "there"};
    std::vector<char*> argv;
    // argv points into the strings of words, so words must not be resized or reassigned while argv
    // is in use.
    for (std::string& w : words)
        argv.push_back(&w[0]);
    parseCommandLine(int(argv.size()), argv.data(), 2, {"usage"}, options, 1, help, flags);
    EXPECT_TRUE(accurate);
    EXPECT_EQ(folder, "there");
    std::string text;
    // A request for help leaves the parser as a ProgramError whose what() is the help text. If
    // nothing is thrown, text stays empty and the search below fails.
    try {
        std::vector<std::string> helpWords = {"prog", "--help"};
        std::vector<char*> helpArgv = {&helpWords[0][0], &helpWords[1][0]};
        parseCommandLine(2, helpArgv.data(), 2, {"usage"}, options, 1, help, flags);
    } catch (const ProgramError& shown) {
        text = shown.what();
    }
    EXPECT_NE(text.find("\n  --accurate  the accurate path\n"), std::string::npos) << text;
}

TEST(CliFrame, HelpAndVersion)
{
    // name is what the program calls itself in its output, exe is the path it is run from, and
    // each character of letters is an option that --help must list.
    struct Program {
        const char* name;
        std::string exe;
        std::string letters;
    };
    const Program programs[] = {
        {"vorlith", VORLITH_EXE, "FMmOaLNQRSsT"},  {"vorlithwarp", VORLITHWARP_EXE, "MOWDJT"},
        {"vorlithprep", VORLITHPREP_EXE, "FMfCT"}, {"vorlithscore", VORLITHSCORE_EXE, "FOfCT"},
        {"vorlithview", VORLITHVIEW_EXE, "FMPWmwpcfOCT"}, {"vorlithsynth", VORLITHSYNTH_EXE, "fPCsZST"},
        {"vorlithmask", VORLITHMASK_EXE, "FOT"},
    };
    for (const Program& p : programs) {
        RunResult help = runCommand(p.exe + " --help");
        EXPECT_EQ(help.status, 0) << p.name;
        // rfind with start position 0 can match only at the beginning, so a result of 0 means that
        // the output starts with this text.
        EXPECT_EQ(help.out.rfind(std::string("Usage: ./") + p.name + " ", 0), 0u) << help.out;
        // The line break and indent before the letter and the two blanks after it tie the match to
        // the option's own line, so a mention of "-F" within a description does not count.
        for (char letter : p.letters)
            EXPECT_NE(help.out.find(std::string("\n  -") + letter + "  "), std::string::npos) << p.name << letter;
        EXPECT_NE(help.out.find(std::string("\nExample: ./") + p.name + " -"), std::string::npos) << help.out;
        RunResult version = runCommand(p.exe + " --version");
        EXPECT_EQ(version.status, 0) << p.name;
        // Only the start is compared, because the paths listed after "plain" and the one in use
        // may differ between builds and machines.
        EXPECT_EQ(version.out.rfind(std::string(p.name) + " 0.9.0\ninstruction-set paths built: plain", 0), 0u)
            << version.out;
        EXPECT_NE(version.out.find("; in use: "), std::string::npos) << version.out;
    }
    // The flag is looked for in these two programs alone.
    for (const std::string& exe : {std::string(VORLITH_EXE), std::string(VORLITHWARP_EXE)})
        EXPECT_NE(runCommand(exe + " --help").out.find("\n  --accurate  "), std::string::npos) << exe;
    // Two option lines are compared in full, so a change to a meaning, unit, default or range in
    // the help text has to be made here as well.
    RunResult help = runCommand(std::string(VORLITH_EXE) + " --help");
    EXPECT_NE(help.out.find("\n  -a  regularisation parameter alpha; default 1.0; 0 or more\n"), std::string::npos);
    EXPECT_NE(help.out.find("\n  -s  sigma of Foerstner operator (voxels); default 1.4; above 0, at most 1000\n"),
              std::string::npos);
    // The path in use follows the environment's choice.
    EXPECT_NE(runCommand("VORLITH_SIMD=plain " + std::string(VORLITH_EXE) + " --version").out.find("in use: plain\n"),
              std::string::npos);
    // -h keeps its block and status.
    EXPECT_EQ(runCommand(std::string(VORLITH_EXE) + " -h").status, 255);
}
