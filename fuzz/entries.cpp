// Fuzz entry functions: a reader's or an option table's ProgramError is caught
// so that one process can feed input after input to it.
#include "entries.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "io/image.h"
#include "io/niftigeometry.h"
#include "registration/options.h"
#include "dataset/prepoptions.h"
#include "dataset/scoreoptions.h"
#include "tools/errorfile.h"
#include "tools/viewoptions.h"
#include "volume/grid.h"
#include "warping/points.h"
#include "warping/warpoptions.h"

namespace {

// The status the program would end with; the message is printed as it would be.
template <typename Body>
int untilEnded(Body body)
{
    try {
        body();
    } catch (const ProgramError& error) {
        return reportError(error);
    }
    return 0;
}

// Words beyond this many add nothing the parsers have not seen.
const size_t maximumWords = 64;

template <typename Parse>
int parseWords(const uint8_t* data, size_t size, const char* program, Parse parse)
{
    std::vector<std::string> words = {program};
    std::string word;
    for (size_t b = 0; b < size && words.size() < maximumWords; b++) {
        if (data[b] == '\n') {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[b]);
        }
    }
    if (size > 0 && data[size - 1] != '\n' && words.size() < maximumWords)
        words.push_back(word);
    // The words keep any embedded zero byte; the parsers see the C string up to it.
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return untilEnded([&] { parse(int(words.size()), argv.data()); });
}

// A scratch file of this process in TMPDIR, else /dev/shm.
std::string scratchPath(const std::string& suffix)
{
    const char* folder = getenv("TMPDIR");
    std::string base = folder != nullptr && folder[0] != '\0' ? folder : "/dev/shm";
    return base + "/vorlith-fuzz-" + std::to_string(getpid()) + "-" + suffix;
}

void writeScratch(const std::string& path, const uint8_t* data, size_t size)
{
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        abort();  // the fuzzer's own scratch file, not the input's fault
    if (size > 0 && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
}

}  // namespace

int fuzzNiftiReader(const uint8_t* data, size_t size)
{
    static const std::string path = scratchPath("volume.nii");
    writeScratch(path, data, size);
    int status = untilEnded([&] {
        readImage(path);
    });
    remove(path.c_str());
    return status;
}

int fuzzNiftiGeometry(const uint8_t* data, size_t size)
{
    static const std::string path = scratchPath("geometry.nii");
    writeScratch(path, data, size);
    int status = untilEnded([&] {
        Image image = readImageInPhysicalUnits(path);
        NiftiGeometry alone;
        if (!readNiftiGeometry(path, alone))
            abort();  // readImage took the header that readNiftiGeometry refuses
        double inverse[16];
        invertAffine(image.geometry.toWorld, inverse);
        // Written back and read again, the stored fields are what they were.
        unsigned char header[352];
        createNiftiHeader(reinterpret_cast<char*>(header), image.m, image.n, image.o, image.geometry);
        NiftiGeometry again;
        parseNiftiGeometry(header, false, again);
        if (again.qformCode != image.geometry.qformCode || again.sformCode != image.geometry.sformCode ||
            memcmp(again.srow, image.geometry.srow, sizeof(again.srow)) != 0)
            abort();
    });
    remove(path.c_str());
    return status;
}

int fuzzPointFile(const uint8_t* data, size_t size)
{
    static const std::string path = scratchPath("points.csv");
    const uint8_t choice = size > 0 ? data[0] : 0;
    writeScratch(path, size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
    const PointSpace spaces[3] = {PointSpace::world, PointSpace::lps, PointSpace::voxel};
    const Grid grid{4, 5, 3};
    std::vector<float> field(fieldPlaneCount * size_t(grid.voxelCount()));
    for (size_t x = 0; x < field.size(); x++)
        field[x] = float(int(x % 7) - 3) * 0.25f;
    NiftiGeometry fixed, moving;
    const int header = (choice / 3) % 3;
    if (header == 1) {  // oblique, 2 mm voxels, shifted
        const double oblique[16] = {0, -2, 0, 10, 2, 0, 0, -5, 0, 0, 2.5, 3, 0, 0, 0, 1};
        memcpy(fixed.toWorld, oblique, sizeof(oblique));
    } else if (header == 2) {  // maps every voxel onto one plane
        fixed.toWorld[10] = 0.0;
    }
    moving.toWorld[3] = 7.5;
    bool moved = false;
    int status = untilEnded([&] { moved = movePoints(path, "/dev/null", spaces[choice % 3], field.data(), grid, fixed, moving); });
    remove(path.c_str());
    return status != 0 ? status : moved ? 0 : 1;
}

int fuzzErrorFile(const uint8_t* data, size_t size)
{
    static const std::string path = scratchPath("errors.csv");
    writeScratch(path, data, size);
    LandmarkErrors rows;
    std::string problem;
    const bool read = readLandmarkErrors(path, rows, problem);
    remove(path.c_str());
    if (!read)
        return problem.empty() ? -2 : 1;  // a refusal always says why
    if (rows.index.size() != rows.error.size() || rows.index.empty())
        abort();
    for (int index : rows.index)
        if (index < 1)
            abort();
    return 0;
}

int fuzzVorlithOptions(const uint8_t* data, size_t size)
{
    return parseWords(data, size, "vorlith", [](int argc, char** argv) { vorlith::parseArguments(argc, argv); });
}

int fuzzWarpOptions(const uint8_t* data, size_t size)
{
    return parseWords(data, size, "vorlithwarp", [](int argc, char** argv) { vorlithwarp::parseArguments(argc, argv); });
}

int fuzzPrepOptions(const uint8_t* data, size_t size)
{
    return parseWords(data, size, "vorlithprep", [](int argc, char** argv) { vorlithprep::parseArguments(argc, argv); });
}

int fuzzScoreOptions(const uint8_t* data, size_t size)
{
    return parseWords(data, size, "vorlithscore", [](int argc, char** argv) { vorlithscore::parseArguments(argc, argv); });
}

int fuzzViewOptions(const uint8_t* data, size_t size)
{
    return parseWords(data, size, "vorlithview", [](int argc, char** argv) { vorlithview::parseArguments(argc, argv); });
}
