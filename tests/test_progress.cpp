// The progress line: its layout at each width, and what reaches a terminal
// (a pseudo-terminal here) or a pipe.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/progress.h"
#include "testutil.h"

namespace {

const std::string stage = "level 0 \u00b7 similarity (forward)";

int columns(const std::string& text)
{
    int count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            count++;
    return count;
}

// The pieces between carriage returns.
std::vector<std::string> redraws(const std::string& text)
{
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t at; (at = text.find('\r', from)) != std::string::npos; from = at + 1)
        pieces.push_back(text.substr(from, at - from));
    pieces.push_back(text.substr(from));
    return pieces;
}

std::string trimmed(const std::string& text)
{
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

TEST(ProgressLine, LayoutAtEachWidth)
{
    struct Case {
        int width;
        std::string label;
        int64_t done, total;
        double elapsed;
        std::string line;
    };
    auto bar = [](int filled, int cells) {
        return "[" + std::string(size_t(filled), '#') + std::string(size_t(cells - filled), '.') + "]";
    };
    const Case cases[] = {
        // Whole label, a bar of at most 40 cells, percent, elapsed, time left.
        {120, stage, 42, 100, 12.0, stage + "  " + bar(16, 40) + "   42%  00:12 elapsed  00:17 left"},
        {200, stage, 42, 100, 12.0, stage + "  " + bar(16, 40) + "   42%  00:12 elapsed  00:17 left"},
        // The bar shrinks to 10 cells, then goes before the label is cut.
        {78, stage, 50, 100, 30.0, stage + "  " + bar(5, 10) + "   50%  00:30 elapsed  00:30 left"},
        {77, stage, 50, 100, 30.0, stage + "   50%  00:30 elapsed  00:30 left"},
        {60, stage, 42, 100, 12.0, "level 0 \u00b7 similarity (for\u2026   42%  00:12 elapsed  00:17 left"},
        // Then the elapsed time goes, then the label.
        {40, stage, 42, 100, 12.0, "level 0 \u00b7 similarity\u2026   42%  00:17 left"},
        {30, stage, 42, 100, 12.0, "level 0 \u00b7\u2026   42%  00:17 left"},
        {20, stage, 42, 100, 12.0, " 42%  00:17 left"},
        // Below 20 columns the percent alone, when it fits.
        {19, stage, 42, 100, 12.0, "42%"},
        {4, stage, 100, 100, 1.0, ""},
        {5, stage, 100, 100, 1.0, "100%"},
        // No estimate before the first unit; none left at the end; minutes past 99.
        {80, "spline", 0, 7, 0.0, "spline  " + bar(0, 36) + "    0%  00:00 elapsed  --:-- left"},
        {80, "spline", 7, 7, 6125.4, "spline  " + bar(35, 35) + "  100%  102:05 elapsed  00:00 left"},
        // Counts out of range are clamped; an empty label leaves no gap.
        {60, "", 9, 0, 2.0, bar(24, 24) + "  100%  00:02 elapsed  00:00 left"},
        {60, "", -3, 10, 2.0, bar(0, 24) + "    0%  00:02 elapsed  --:-- left"},
    };
    for (const Case& c : cases) {
        std::string line = progressLine(c.width, c.label, c.done, c.total, c.elapsed);
        EXPECT_EQ(line, c.line) << "width " << c.width;
        EXPECT_LE(columns(line), std::max(c.width - 1, 0)) << "width " << c.width;
    }
}

// A pseudo-terminal of a given width standing in for standard error.
class ProgressOnTerminal : public testing::Test {
protected:
    void open(int width)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(terminal, 0);
        termios mode{};
        tcgetattr(terminal, &mode);
        cfmakeraw(&mode);
        tcsetattr(terminal, TCSANOW, &mode);
        winsize size{};
        size.ws_col = static_cast<unsigned short>(width);
        size.ws_row = 24;
        ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
        progressOutputForTesting(terminal);
        // Drained all along, so that a flood of redraws cannot fill the
        // terminal and block the writer.
        reader = std::thread([this] {
            pollfd ready{master, POLLIN, 0};
            char buffer[4096];
            while (!stopping) {
                if (poll(&ready, 1, 20) <= 0)
                    continue;
                ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                std::lock_guard<std::mutex> lock(received);
                pending.append(buffer, size_t(n));
            }
        });
    }
    void TearDown() override
    {
        progressOutputForTesting(-1);
        progressContext("%s", "");
        stopping = true;
        if (reader.joinable())
            reader.join();
        if (terminal >= 0)
            close(terminal);
        if (master >= 0)
            close(master);
    }
    // What has reached the terminal since the last call, once it is quiet.
    // Every caller expects something, so an empty wait (a reader slow to be
    // scheduled on a loaded machine) does not count as quiet.
    std::string shown()
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (size_t size = std::string::npos;
             size != text.size() || (text.empty() && std::chrono::steady_clock::now() < deadline);) {
            size = text.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::lock_guard<std::mutex> lock(received);
            text += pending;
            pending.clear();
        }
        return text;
    }
    // A stage of 100 units left at 42 units, redrawn once after the interval.
    std::string stageAt42()
    {
        progressContext("level %d", 0);
        progressStart("similarity (forward)", 100);
        progressAdvance(42);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        progressAdvance(0);
        return shown();
    }
    int master = -1, terminal = -1;
    std::thread reader;
    std::atomic<bool> stopping{false};
    std::mutex received;
    std::string pending;
};

TEST_F(ProgressOnTerminal, WideTerminalShowsEveryField)
{
    open(120);
    std::string text = stageAt42();
    EXPECT_EQ(text.find('\n'), std::string::npos);
    for (const std::string& piece : redraws(text))
        EXPECT_LE(columns(piece), 119) << piece;
    std::string last = trimmed(redraws(text).back());
    EXPECT_EQ(last.rfind(stage + "  [", 0), 0u) << last;
    // Times depend on the machine's pace: only their form is fixed.
    EXPECT_TRUE(std::regex_search(last, std::regex("\\]   42%  00:0\\d elapsed  00:0\\d left$"))) << last;

    progressEnd();
    std::string cleared = shown();
    ASSERT_FALSE(cleared.empty());
    EXPECT_EQ(cleared.back(), '\r');
    EXPECT_EQ(trimmed(redraws(cleared)[1]), "");
    EXPECT_EQ(columns(redraws(cleared)[1]), 119);
}

TEST_F(ProgressOnTerminal, NarrowTerminalShortensTheLabel)
{
    open(60);
    std::string text = stageAt42();
    for (const std::string& piece : redraws(text))
        EXPECT_LE(columns(piece), 59) << piece;
    std::string last = trimmed(redraws(text).back());
    const std::regex expected("level 0 \u00b7 similarity \\(for\u2026   42%  00:0\\d elapsed  00:0\\d left");
    EXPECT_TRUE(std::regex_match(last, expected)) << last;
    progressEnd();
}

TEST_F(ProgressOnTerminal, WorkersAdvancingTogetherRedrawRarely)
{
    open(100);
    auto begin = std::chrono::steady_clock::now();
    progressStart("message passing", 400000);
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([] {
            for (int i = 0; i < 100000; i++)
                progressAdvance(1);
        });
    for (std::thread& t : workers)
        t.join();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::string text = shown();
    int draws = 0;
    for (const std::string& piece : redraws(text))
        draws += piece.empty() ? 0 : 1;
    EXPECT_GE(draws, 1);
    EXPECT_LE(draws, 2 + int(seconds * 10));
    // No unit is lost between threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    progressAdvance(0);
    EXPECT_NE(shown().find("100%"), std::string::npos);
    progressEnd();
}

TEST_F(ProgressOnTerminal, SummaryNamesTheProgramAndItsFigures)
{
    open(80);
    printRunSummary("/some/folder/vorlith");
    std::string text = shown();
    EXPECT_EQ(text.rfind("vorlith: finished in ", 0), 0u) << text;
    EXPECT_NE(text.find("worker thread"), std::string::npos) << text;
    EXPECT_NE(text.find("peak memory "), std::string::npos) << text;
    EXPECT_NE(text.find("iB\n"), std::string::npos) << text;
}

TEST(ProgressOffTerminal, APipeGetsNothing)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    progressOutputForTesting(ends[1]);
    progressContext("level %d", 1);
    progressStart("similarity (backward)", 10);
    progressAdvance(10);
    progressEnd();
    printRunSummary("vorlith");
    progressOutputForTesting(-1);
    progressContext("%s", "");
    close(ends[1]);
    char c;
    EXPECT_EQ(read(ends[0], &c, 1), 0);
    close(ends[0]);
}

// A real program with standard error on a 60-column terminal: its bar never
// wraps, it ends with the summary, and standard output is as with a pipe.
TEST(ProgressOfAProgram, WarpOnANarrowTerminal)
{
    std::string dir = makeTempDir();
    const int S = 12;
    std::vector<float> volume(S * S * S);
    for (size_t i = 0; i < volume.size(); i++)
        volume[i] = float(i % 97);
    writeFloatVolume(dir + "/moving.nii.gz", volume, S, S, S);
    std::vector<float> records;
    for (int p = 0; p < 10; p++)
        for (int half = 0; half < 2; half++) {
            records.push_back(float(p + 1) + (half ? 0.5f : 0.0f));
            records.push_back(float((5 * p + 1) % S));
            records.push_back(float((7 * p + 3) % S));
        }
    std::ofstream(dir + "/pairs.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(records.data()), std::streamsize(records.size() * sizeof(float)));
    const std::string arguments = " -M " + dir + "/moving.nii.gz -O " + dir + "/pairs.dat -W " + dir + "/warped.nii.gz";
    RunResult piped = runCommand(std::string(VORLITHWARP_EXE) + arguments);
    ASSERT_EQ(piped.status, 0) << piped.out;
    // Only the worker-count line: no progress and no summary on a pipe.
    EXPECT_EQ(piped.err.find('\r'), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("finished in"), std::string::npos) << piped.err;

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 24;
    ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
    const std::string outPath = dir + "/stdout.txt";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(terminal, 2);
        std::string command = std::string(VORLITHWARP_EXE) + arguments;
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(terminal);
    std::string text;
    char buffer[4096];
    pollfd ready{master, POLLIN, 0};
    for (;;) {
        if (poll(&ready, 1, 10000) <= 0)
            break;
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;  // the program has ended and closed the terminal
        text.append(buffer, size_t(n));
    }
    int status = 0;
    waitpid(child, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(outPath);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto untimed = [](std::string s) {
        for (size_t at; (at = s.find(" secs.")) != std::string::npos;) {
            size_t from = s.rfind(' ', at - 1) + 1;
            s.replace(from, at + 6 - from, "# s.");
        }
        return s;
    };
    EXPECT_EQ(untimed(out), untimed(piped.out));

    // The terminal turns the summary's newline into carriage return + newline.
    size_t summary = text.find("vorlithwarp: finished in ");
    ASSERT_NE(summary, std::string::npos) << text;
    EXPECT_NE(text.find("spline"), std::string::npos) << text;
    for (const std::string& piece : redraws(text.substr(0, summary)))
        EXPECT_LE(columns(piece), 59) << piece;
    removeTree(dir);
}

}  // namespace
