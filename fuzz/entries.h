// Entry functions shared by the libFuzzer targets and the corpus replay test.
// Each takes one input and returns how it ended: 0 when parsed, otherwise the
// status the program would have ended with (1, or -1 for usage errors). A
// crash, sanitizer report or hang is the only failure.
#pragma once
#include <cstddef>
#include <cstdint>

// The bytes written to a temporary file (TMPDIR, else /dev/shm) and read as a
// NIfTI volume.
int fuzzNiftiReader(const uint8_t* data, size_t size);

// The bytes as a NIfTI file read for its geometry: readImageInPhysicalUnits
// (qform, sform, scl scaling, either byte order, NIfTI-2 refused), the header
// alone (readNiftiGeometry), and the geometry written back and parsed again.
int fuzzNiftiGeometry(const uint8_t* data, size_t size);

// The first byte picks the point space (ras, lps, voxel) and the fixed
// header (identity, oblique, singular); the rest is a point file for
// vorlithwarp -X, carried through a small field to /dev/null.
int fuzzPointFile(const uint8_t* data, size_t size);

// The bytes as a landmark error file (vorlithscore -o) read as vorlithview -E
// and vorlitherrors read it.
int fuzzErrorFile(const uint8_t* data, size_t size);

// The bytes split at newlines into the words after the program name, parsed by
// the program's option table. Nothing named by the words is opened.
int fuzzVorlithOptions(const uint8_t* data, size_t size);
int fuzzWarpOptions(const uint8_t* data, size_t size);
int fuzzPrepOptions(const uint8_t* data, size_t size);
int fuzzScoreOptions(const uint8_t* data, size_t size);
int fuzzViewOptions(const uint8_t* data, size_t size);
