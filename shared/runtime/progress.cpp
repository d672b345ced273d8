// The progress line and the run summary on a terminal's standard error.
#include "progress.h"
#include "parallel.h"

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nanosecondsNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

const int64_t redrawInterval = 100000000;  // ns: ten redraws a second at most
// Set during static initialisation, so the summary's time covers the whole run and not just the
// progress bars.
const int64_t programStart = nanosecondsNow();

// Output: standard error unless a test points it elsewhere. Read and written
// on the calling (main) thread; workers only look at active.
int outputFd = 2;
bool onTerminal = isatty(2) == 1;

// Guards context, title, units and started, and keeps terminal writes from mixing.
std::mutex drawing;
std::atomic<bool> active{false};
std::atomic<int64_t> finished{0};
std::atomic<int64_t> nextDraw{0};
int64_t units = 1;
int64_t started = 0;
std::string context;
std::string title;

// Doubles as the sign that the exit handler is registered.
const char* summaryProgram = nullptr;

// Display columns of UTF-8 text: continuation bytes take none.
int columns(const std::string& text)
{
    int count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            count++;
    return count;
}

// text cut to at most width columns, an ellipsis marking the cut.
std::string shortened(const std::string& text, int width)
{
    if (columns(text) <= width)
        return text;
    if (width <= 0)
        return "";
    std::string kept;
    int count = 0;
    for (unsigned char c : text) {
        bool starts = (c & 0xC0) != 0x80;
        if (starts && ++count > width - 1)
            break;
        kept += char(c);
    }
    while (!kept.empty() && kept.back() == ' ')
        kept.pop_back();
    return kept + "\u2026";
}

std::string minutesSeconds(double seconds)
{
    // Written as a negation so that NaN becomes 0 along with negative values.
    if (!(seconds > 0))
        seconds = 0;
    // The cap keeps the text within its buffer. Minutes are not folded into hours: 3661 seconds
    // read 61:01.
    long long whole = std::llround(std::min(seconds, 1e7));
    char text[32];
    snprintf(text, sizeof text, "%02lld:%02lld", whole / 60, whole % 60);
    return text;
}

// Asks the terminal first, then COLUMNS, and settles for 80 columns.
int terminalWidth(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    const char* variable = getenv("COLUMNS");
    if (variable != nullptr) {
        long value = strtol(variable, nullptr, 10);
        if (value > 0 && value < 100000)
            return int(value);
    }
    return 80;
}

void writeAll(const std::string& text)
{
    size_t from = 0;
    while (from < text.size()) {
        // write may take only part of the text, so the loop goes on from there. An interrupted
        // call is repeated; other errors drop the rest quietly.
        ssize_t n = write(outputFd, text.data() + from, text.size() - from);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        from += size_t(n);
    }
}

// Holding drawing: the line, padded over what the last one left.
void draw()
{
    int width = terminalWidth(outputFd);
    double elapsed = double(nanosecondsNow() - started) / 1e9;
    std::string line = progressLine(width, title, finished.load(std::memory_order_relaxed), units, elapsed);
    // The last column stays free, since a full line could wrap and "\\r" would then return to the
    // wrong row.
    int room = std::max(width - 1, 0);
    writeAll("\r" + line + std::string(size_t(std::max(room - columns(line), 0)), ' '));
}

// Holding drawing: blanks the bar's line and leaves the cursor at its start.
void clearLine()
{
    int room = std::max(terminalWidth(outputFd) - 1, 0);
    writeAll("\r" + std::string(size_t(room), ' ') + "\r");
}

// atexit passes no arguments, so the name travels through summaryProgram.
void summaryAtExit() { printRunSummary(summaryProgram); }

}  // namespace

// Tries layouts from richest to barest and returns the first that fits in width - 1 columns: bar,
// both times, time left, percentage alone. Out-of-range counts are clamped first, which also rules
// out a division by zero.
std::string progressLine(int width, const std::string& label, int64_t done, int64_t total, double elapsedSeconds)
{
    if (total < 1)
        total = 1;
    done = std::min(std::max(done, int64_t(0)), total);
    int percent = int(double(done) * 100.0 / double(total));
    char text[16];
    snprintf(text, sizeof text, "%3d%%", percent);
    const std::string percentText = text;
    const int room = width - 1;
    if (width < 20) {
        std::string bare = std::to_string(percent) + "%";
        return columns(bare) <= room ? bare : "";
    }

    std::string left = "--:--";
    if (done == total)
        left = minutesSeconds(0);
    else if (done > 0 && elapsedSeconds > 0)
        left = minutesSeconds(elapsedSeconds * double(total - done) / double(done));
    const std::string full = percentText + "  " + minutesSeconds(elapsedSeconds) + " elapsed  " + left + " left";
    const std::string brief = percentText + "  " + left + " left";
    const std::string gap = label.empty() ? "" : "  ";

    // Whole label and a bar of 10 to 40 cells.
    int cells = std::min(40, room - columns(label) - columns(gap) - 4 - columns(full));
    if (cells >= 10) {
        int filled = int(int64_t(cells) * done / total);
        return label + gap + "[" + std::string(size_t(filled), '#') + std::string(size_t(cells - filled), '.') +
               "]  " + full;
    }
    // No bar; the label shortened, then the elapsed time dropped.
    int labelRoom = room - columns(gap) - columns(full);
    // The label may be cut, but not below 10 columns unless it is shorter than that anyway.
    if (labelRoom >= std::min(10, columns(label)))
        return shortened(label, labelRoom) + gap + full;
    labelRoom = room - columns(gap) - columns(brief);
    if (labelRoom >= std::min(6, columns(label)))
        return shortened(label, labelRoom) + gap + brief;
    return columns(brief) <= room ? brief : percentText;
}

void progressContext(const char* format, ...)
{
    char text[256];
    va_list arguments;
    va_start(arguments, format);
    // Text beyond 255 bytes is cut off.
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::lock_guard<std::mutex> lock(drawing);
    context = text;
}

void progressStart(const char* label, int64_t total)
{
    // Without a terminal active stays false, so progressAdvance returns at its first test.
    if (!onTerminal)
        return;
    std::lock_guard<std::mutex> lock(drawing);
    title = context.empty() ? std::string(label) : context + " \u00b7 " + label;
    units = total > 0 ? total : 1;
    finished = 0;
    started = nanosecondsNow();
    nextDraw = started + redrawInterval;
    // Stored after the other fields, so a worker that sees active also sees this bar's counters.
    active.store(true, std::memory_order_release);
    draw();
}

void progressAdvance(int64_t done)
{
    if (!active.load(std::memory_order_acquire))
        return;
    finished.fetch_add(done, std::memory_order_relaxed);
    // One thread wins each interval's redraw; the others only add.
    int64_t now = nanosecondsNow();
    int64_t due = nextDraw.load(std::memory_order_relaxed);
    // A thread that loses the exchange returns without drawing; its units are already counted and
    // show up in a later redraw.
    if (now < due || !nextDraw.compare_exchange_strong(due, now + redrawInterval))
        return;
    std::lock_guard<std::mutex> lock(drawing);
    // Checked again under the lock, because progressEnd may have cleared the bar in the meantime
    // and a draw would bring it back.
    if (active.load(std::memory_order_relaxed))
        draw();
}

void progressEnd()
{
    if (!onTerminal)
        return;
    std::lock_guard<std::mutex> lock(drawing);
    // The exchange makes a second call, or one without a bar, do nothing.
    if (active.exchange(false))
        clearLine();
}

void printRunSummary(const char* program)
{
    if (!onTerminal)
        return;
    std::lock_guard<std::mutex> lock(drawing);
    // A bar cut short by the program's end goes first.
    if (active.exchange(false))
        clearLine();
    const char* name = program == nullptr ? "" : program;
    // Keeps what follows the last slash, so "bin/tool" prints as "tool".
    const char* slash = strrchr(name, '/');
    if (slash != nullptr)
        name = slash + 1;
    double seconds = double(nanosecondsNow() - programStart) / 1e9;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double kib = double(usage.ru_maxrss);  // kilobytes on Linux
    char memory[32];
    // 1572864 KiB print as 1.5 GiB, 524288 KiB as 512 MiB.
    if (kib >= 1024.0 * 1024.0)
        snprintf(memory, sizeof memory, "%.1f GiB", kib / (1024.0 * 1024.0));
    else
        snprintf(memory, sizeof memory, "%.0f MiB", kib / 1024.0);
    int workers = workerCount();
    char figures[160];
    snprintf(figures, sizeof figures, ": finished in %s (%.1f s), %d worker thread%s, peak memory %s\n",
             minutesSeconds(seconds).c_str(), seconds, workers, workers == 1 ? "" : "s", memory);
    writeAll(name + std::string(figures));
}

void summariseRunAtExit(const char* program)
{
    // The first call wins; later ones neither change the name nor register a second summary.
    if (summaryProgram != nullptr)
        return;
    summaryProgram = program;
    atexit(summaryAtExit);
}

void progressOutputForTesting(int fd)
{
    std::lock_guard<std::mutex> lock(drawing);
    // A negative fd restores standard error. Output stays silent unless the chosen descriptor is a
    // terminal.
    outputFd = fd < 0 ? 2 : fd;
    onTerminal = isatty(outputFd) == 1;
}
