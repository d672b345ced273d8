// Messages for exhausted memory, naming what did not fit and what to do.
#pragma once

// The thin-plate-spline system of K correspondences, (K+4)^2 doubles, did not
// fit. Throws ProgramError with the message and status 1.
[[noreturn]] void splineOutOfMemory(int K);

// The working volumes of a program on an m x n x o grid (planes float planes
// of it) did not fit. Throws ProgramError with the message and status 1.
[[noreturn]] void gridOutOfMemory(int m, int n, int o, int planes);
