// Progress bars on a terminal's standard error.
#include "progress.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

const bool onTerminal = isatty(2) == 1;
std::atomic<int64_t> finished{0};
int64_t units = 0;
int shown = -1;
const char* title = "";
std::mutex drawing;

void draw(int percent)
{
    const int width = 40;
    int filled = percent * width / 100;
    fprintf(stderr, "\r%-40.40s [", title);
    for (int c = 0; c < width; c++)
        fputc(c < filled ? '#' : '.', stderr);
    fprintf(stderr, "] %3d%%", percent);
    fflush(stderr);
}

}  // namespace

void progressStart(const char* label, int64_t total)
{
    if (!onTerminal)
        return;
    std::lock_guard<std::mutex> lock(drawing);
    title = label;
    units = total > 0 ? total : 1;
    finished = 0;
    shown = 0;
    draw(0);
}

void progressAdvance(int64_t done)
{
    if (!onTerminal || shown < 0)
        return;
    int64_t now = finished += done;
    int percent = int(now * 100 / units);
    if (percent > 100)
        percent = 100;
    if (percent == shown)
        return;
    std::lock_guard<std::mutex> lock(drawing);
    if (shown >= 0 && percent > shown) {
        shown = percent;
        draw(percent);
    }
}

void progressEnd()
{
    if (!onTerminal)
        return;
    std::lock_guard<std::mutex> lock(drawing);
    if (shown >= 0)
        fprintf(stderr, "\r%*s\r", 80, "");
    fflush(stderr);
    shown = -1;
}
