// vorlitherrors: a PNG of the landmark errors of a registration (as
// vorlithscore -o writes them): histogram and cumulative curve, with the
// mean, median, 95th percentile and maximum marked; optionally against the
// errors before registration.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "runtime/fail.h"
#include "draw.h"
#include "errorfile.h"
#include "errorsoptions.h"
#include "io/output.h"
#include "qaview.h"

namespace {

// The finite errors of a file, sorted; throws ProgramError (status 1) when
// there are none.
std::vector<float> readSortedErrors(const std::string& path)
{
    LandmarkErrors rows;
    std::string problem;
    if (!readLandmarkErrors(path, rows, problem))
        throw ProgramError("File error. " + path + " " + problem + ". Exiting.\n", 1);
    std::vector<float> errors;
    // Non-finite values must go before the sort: NaN breaks the ordering std::sort relies on. They
    // are also left out of the landmark counts shown in the figure and printed.
    for (float e : rows.error)
        if (std::isfinite(e))
            errors.push_back(e);
    // An empty list would make summarise divide by zero and read past the end, so it stops here.
    if (errors.empty())
        throw ProgramError("File error. " + path + " holds no finite errors. Exiting.\n", 1);
    std::sort(errors.begin(), errors.end());
    return errors;
}

// Mean, median (the value at position count/2 of the sorted list, as
// vorlithscore takes it), 95th percentile (nearest rank) and maximum.
struct Summary {
    double mean, median, p95, maximum;
};

// The list must be ascending and not empty: the order statistics are read by position and the
// maximum is the last element.
Summary summarise(const std::vector<float>& sorted)
{
    double sum = 0.0;
    for (float e : sorted)
        sum += e;
    const size_t n = sorted.size();
    // Nearest rank, counted from 1: for 150 errors 0.95 * 150 = 142.5 rounds up to 143, which is
    // index 142. For an even count the median is the upper of the two middle values, for 4 errors
    // index 2.
    const size_t rank = size_t(std::ceil(0.95 * double(n)));
    return {sum / double(n), sorted[n / 2], sorted[std::max<size_t>(rank, 1) - 1], sorted.back()};
}

std::string number(double v)
{
    char text[32];
    snprintf(text, sizeof(text), "%.2f", v);
    return text;
}

// A round axis end at or above v with ticks of step (1, 2 or 5 times a power of ten).
double niceStep(double v, int ticks)
{
    // The lower bound keeps log10 away from zero when all errors are 0.
    const double raw = std::max(v, 1e-6) / ticks;
    // The largest power of ten not above raw, so one of the factors 1, 2, 5 or 10 reaches it. For
    // v = 7.3 and 8 ticks, raw is 0.9125 and power 0.1; 0.5 is too small, so the step is 1. The
    // return after the loop covers rounding that leaves 10 * power just short of raw.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double f : {1.0, 2.0, 5.0, 10.0})
        if (f * power >= raw)
            return f * power;
    return 10.0 * power;
}

const int pictureWidth = 720, pictureHeight = 440;
const Rgb afterColour = {255, 140, 0}, beforeColour = {110, 150, 230};
const Rgb text = {235, 235, 235}, dim = {150, 150, 170}, frame = {90, 90, 110};
// Colours and names are matched by index with the values array in drawMarks, so all three must
// keep the same order.
const Rgb markColours[4] = {{255, 255, 255}, {0, 220, 255}, {255, 64, 255}, {255, 60, 60}};
const char* markNames[4] = {"mean", "median", "95%", "max"};

// x and y are the top left corner in pixels, and pixel rows grow downwards, so heights are
// subtracted from y + h.
struct Plot {
    int x, y, w, h;  // plot area
    double xmax;
    // Maps 0 to the first column and xmax to the last, x + w - 1; xmax must be above 0. With x =
    // 50, w = 300 and xmax = 8, an error of 4 gives 149.5, rounded to 150, hence column 200.
    int px(double v) const { return x + int(std::lround(v / xmax * (w - 1))); }
};

void drawFrame(Canvas& c, const Plot& p, double xstep, const std::string& yTop, const std::string& title)
{
    drawText(c, p.x, p.y - 54, title, text);
    // The axes run one pixel outside the plot area, so the histogram bars do not cover them.
    drawLine(c, p.x - 1, p.y + p.h, p.x + p.w, p.y + p.h, frame);
    drawLine(c, p.x - 1, p.y - 1, p.x - 1, p.y + p.h, frame);
    // The small tolerance keeps the tick at xmax when repeated addition of the step ends slightly
    // above it.
    for (double v = 0.0; v <= p.xmax + 1e-9; v += xstep) {
        const int x = p.px(v);
        drawLine(c, x, p.y + p.h, x, p.y + p.h + 3, frame);
        // Steps below 1 get one decimal by cutting the last digit of number(), so 0.50 becomes
        // 0.5; larger steps are whole and print as integers.
        const std::string label = xstep < 1.0 ? number(v).substr(0, number(v).size() - 1) : std::to_string(int(v));
        drawText(c, x - textWidth(label) / 2, p.y + p.h + 6, label, dim);
    }
    drawText(c, p.x + p.w - textWidth("error (mm)"), p.y + p.h + 17, "error (mm)", dim);
    drawText(c, p.x - 4 - textWidth(yTop), p.y, yTop, dim);
    drawText(c, p.x - 10, p.y + p.h - 7, "0", dim);
}

// Vertical lines at the summary values of the errors after registration,
// labelled above the plot on staggered lines so close values stay readable.
void drawMarks(Canvas& c, const Plot& p, const Summary& s)
{
    const double values[4] = {s.mean, s.median, s.p95, s.maximum};
    for (int k = 0; k < 4; k++) {
        const int x = p.px(values[k]);
        // Short dashes with gaps leave the bars and curves visible behind the mark.
        for (int y = p.y; y < p.y + p.h; y += 4)
            drawLine(c, x, y, x, y + 1, markColours[k]);
        const std::string label = std::string(markNames[k]) + " " + number(values[k]);
        // Centres the label on its mark, then keeps it within the plot's left and right edges. The
        // right limit is applied last, so it wins for a label wider than the plot.
        const int tx = std::min(p.x + p.w - textWidth(label), std::max(p.x, x - textWidth(label) / 2));
        drawText(c, tx, p.y - 42 + 10 * k, label, markColours[k]);
    }
}

void drawHistogram(Canvas& c, const Plot& p, const std::vector<float>& after, const std::vector<float>* before)
{
    const double width = niceStep(p.xmax, 30);
    // With xmax = 8 the width is 0.5, giving 16 bins. The subtraction avoids an extra bin when the
    // quotient rounds just above a whole number.
    const int bins = std::max(1, int(std::ceil(p.xmax / width - 1e-9)));
    std::vector<int> a(size_t(bins), 0), b(size_t(bins), 0);
    // An error equal to xmax would fall one past the end, at 16 of 16 bins, so it is counted in
    // the last bin.
    auto bin = [&](float e) { return std::min(bins - 1, std::max(0, int(double(e) / width))); };
    for (float e : after)
        a[size_t(bin(e))]++;
    if (before)
        for (float e : *before)
            b[size_t(bin(e))]++;
    // Both sets share one vertical scale. Without a before set b is all zeros, and after is never
    // empty, so top is at least 1 and can be divided by.
    const int top = std::max(*std::max_element(a.begin(), a.end()), *std::max_element(b.begin(), b.end()));
    drawFrame(c, p, niceStep(p.xmax, 8), std::to_string(top), "histogram (landmarks per " + number(width) + " mm)");
    for (int k = 0; k < bins; k++) {
        // The width comes from the rounded position of the next bin, so rounding does not add up
        // across the plot. With 16 bins over 300 pixels the first bar slot is 19 wide; with both
        // sets, before gets 8 pixels on the left and after 9 on the right.
        const int x = p.px(k * width), w = std::max(2, p.px((k + 1) * width) - x);
        const int ha = int(std::lround(double(a[size_t(k)]) / top * p.h));
        const int hb = int(std::lround(double(b[size_t(k)]) / top * p.h));
        if (before) {
            fillRect(c, x + 1, p.y + p.h - hb, w / 2 - 1, hb, beforeColour);
            fillRect(c, x + w / 2, p.y + p.h - ha, w - w / 2 - 1, ha, afterColour);
        } else {
            fillRect(c, x + 1, p.y + p.h - ha, w - 2, ha, afterColour);
        }
    }
}

void drawCumulative(Canvas& c, const Plot& p, const std::vector<float>& sorted, Rgb colour)
{
    int lastY = p.y + p.h;
    for (int x = 0; x < p.w; x++) {
        const double v = double(x) / double(p.w - 1) * p.xmax;
        // Counts the errors at or below v, which needs the ascending order: for 1, 2, 2, 4 and v =
        // 2 it gives 3, drawn at 75% of the height.
        const size_t below = size_t(std::upper_bound(sorted.begin(), sorted.end(), float(v)) - sorted.begin());
        const int y = p.y + p.h - int(std::lround(double(below) / double(sorted.size()) * p.h));
        // Joining each column to the previous height draws a jump as a vertical stroke; the first
        // column has no predecessor and starts at its own height.
        drawLine(c, p.x + x, x == 0 ? y : lastY, p.x + x, y, colour);
        lastY = y;
    }
}

// The summary in a line the picture's width holds.
std::string shortSummary(const char* what, const Summary& s, size_t count)
{
    char line[200];
    snprintf(line, sizeof(line), "%s: mean %.3f, median %.3f, 95%% %.3f, max %.3f mm (%zu landmarks)", what, s.mean,
             s.median, s.p95, s.maximum, count);
    return line;
}

std::string summaryLine(const char* what, const Summary& s, size_t count)
{
    char line[200];
    snprintf(line, sizeof(line), "%s registration: mean %.3f mm, median %.3f mm, 95th percentile %.3f mm, maximum %.3f mm "
             "(%zu landmarks).",
             what, s.mean, s.median, s.p95, s.maximum, count);
    return line;
}

Canvas drawFigure(const ErrorsOptions& opt, const std::vector<float>& after, const std::vector<float>* before)
{
    Canvas c(pictureWidth, pictureHeight, viewBackground);
    const Summary sa = summarise(after);
    // Takes the larger maximum of both sets, so before and after, and both plots, share one error
    // axis. The last elements are the maxima because the lists are sorted.
    const double largest = std::max(double(after.back()), before ? double(before->back()) : 0.0);
    const double step = niceStep(largest, 8);
    // Rounds the axis end up to whole steps: 7.3 with step 1 gives 8. The outer max leaves one
    // step when every error is 0, as px divides by xmax.
    const double xmax = std::max(step, std::ceil(largest / step - 1e-9) * step);
    drawText(c, 8, 8, "landmark errors (mm)", text, 2);
    drawText(c, 8 + textWidth("landmark errors (mm)", 2) + 12, 15, opt.after, dim);

    const Plot histogram{50, 116, 300, 226, xmax}, cumulative{410, 116, 300, 226, xmax};
    drawHistogram(c, histogram, after, before);
    drawFrame(c, cumulative, niceStep(xmax, 8), "100%", "cumulative (share of landmarks <= error)");
    drawText(c, cumulative.x - 4 - textWidth("50%"), cumulative.y + cumulative.h / 2 - 3, "50%", dim);
    // Drawn first so that the after curve lies on top where they meet; the marks follow last, over
    // bars and curves.
    if (before)
        drawCumulative(c, cumulative, *before, beforeColour);
    drawCumulative(c, cumulative, after, afterColour);
    drawMarks(c, histogram, sa);
    drawMarks(c, cumulative, sa);

    int y = 385;
    fillRect(c, 8, y, 10, 8, afterColour);
    drawText(c, 24, y + 1, shortSummary("after registration", sa, after.size()), afterColour);
    if (before) {
        y += 14;
        fillRect(c, 8, y, 10, 8, beforeColour);
        drawText(c, 24, y + 1, shortSummary("before registration", summarise(*before), before->size()), beforeColour);
    }
    drawText(c, 8, pictureHeight - 14, "dotted lines: mean, median, 95th percentile and maximum after registration", dim);
    return c;
}

int run(int argc, char** argv)
{
    const ErrorsOptions opt = vorlitherrors::parseArguments(argc, argv);
    // Checked before any error file is read, so an unusable output path stops the run early.
    requireWritableOutput(opt.output, 'P', "PNG to write");
    const std::vector<float> after = readSortedErrors(opt.after);
    std::vector<float> before;
    if (!opt.before.empty())
        before = readSortedErrors(opt.before);
    // A null pointer tells the drawing code there is no before set. When -- the file is given,
    // readSortedErrors has thrown unless it holds values, so the emptiness test further down means
    // the same.
    const Canvas canvas = drawFigure(opt, after, opt.before.empty() ? nullptr : &before);
    if (!writePng(opt.output, canvas.rgb, canvas.width, canvas.height))
        return 1;
    printf("%s\n", summaryLine("After", summarise(after), after.size()).c_str());
    if (!before.empty())
        printf("%s\n", summaryLine("Before", summarise(before), before.size()).c_str());
    printf("File %s written (%dx%d pixels).\n", opt.output.c_str(), canvas.width, canvas.height);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return runProgram(argc, argv, run); }
