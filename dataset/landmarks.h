// Landmark evaluation on the lung CT dataset: the case's 300 inhale landmarks
// carried through a dense field into the exhale scan and compared with the
// exhale landmarks, in millimetres.
#pragma once
#include <string>

const int copdLandmarkCount = 300;

// Reads numbers from a text file until one fails to read or 3 * 300 have been
// read; number k, minus 1, goes to planes[(k % 3) * 300 + k / 3]. Numbers after
// the 900th are ignored. Returns how many numbers were read (0 for a missing file).
int readLandmarks(const std::string& path, float* planes);

// The landmark file of a case's inhale ('i') or exhale ('e') scan in folder.
std::string landmarkName(const char* folder, int caseNumber, char letter);

// distances: 300 floats (mm), written in landmark order. u, v, w: the planes of
// a displacement field over the m x n x o prepared grid of a valid case.
// Returns the mean distance. When either landmark file holds fewer than 300
// landmarks it prints the landmark-file message and returns NaN; distances of
// the missing landmarks are NaN too.
float copdDistance(const char* folder, float* distances, const float* u, const float* v, const float* w, int m, int n,
                   int o, int caseNumber);
