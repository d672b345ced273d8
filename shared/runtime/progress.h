// A progress bar for long steps, on standard error and only when it is a
// terminal, so that standard output keeps exactly the program's own lines.
#pragma once
#include <cstdint>

// Starts a bar of total units; a later start replaces an unfinished bar.
void progressStart(const char* label, int64_t total);
// Adds done units; safe to call from worker threads.
void progressAdvance(int64_t done);
// Clears the bar's line.
void progressEnd();
