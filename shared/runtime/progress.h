// A progress line for long steps and a summary at the end of a run, both on
// standard error and only when it is a terminal, so that standard output
// keeps exactly the program's own lines and captured logs stay quiet.
#pragma once
#include <cstdint>
#include <string>

// Names what the following bars belong to ("level 1"); shown before each
// bar's label until changed. An empty context shows the label alone.
void progressContext(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Starts a bar of total units; a later start replaces an unfinished bar.
void progressStart(const char* label, int64_t total);
// Adds done units; safe and cheap to call from worker threads. Redraws the
// line at most ten times a second.
void progressAdvance(int64_t done);
// Clears the bar's line.
void progressEnd();

// The bar's line for a terminal of width columns: at most width - 1 columns,
// so that it never wraps. Label, bar, percent, elapsed and estimated time
// left (mm:ss) when they fit; the label is shortened first, then the bar and
// the elapsed time go; below 20 columns only the percent is left. Counts a
// UTF-8 character as one column.
std::string progressLine(int width, const std::string& label, int64_t done, int64_t total, double elapsedSeconds);

// Prints "<program>: finished in mm:ss ..." with the wall time since the
// program started, the worker count and the peak resident memory.
void printRunSummary(const char* program);
// Arranges printRunSummary(program) for whenever the program ends (return
// from main or exit); later calls do nothing. program must stay valid.
void summariseRunAtExit(const char* program);

// For tests: draws on fd instead of standard error (and only if fd is a
// terminal); -1 restores standard error.
void progressOutputForTesting(int fd);
