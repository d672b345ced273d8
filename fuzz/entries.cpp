// Fuzz entry functions: a reader's or an option table's ProgramError is caught
// so that one process can feed input after input to it.
#include "entries.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "io/image.h"
#include "registration/options.h"
#include "dataset/prepoptions.h"
#include "dataset/scoreoptions.h"
#include "tools/viewoptions.h"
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

std::string temporaryVolumePath()
{
    const char* folder = getenv("TMPDIR");
    std::string base = folder != nullptr && folder[0] != '\0' ? folder : "/dev/shm";
    return base + "/vorlith-fuzz-" + std::to_string(getpid()) + ".nii";
}

}  // namespace

int fuzzNiftiReader(const uint8_t* data, size_t size)
{
    static const std::string path = temporaryVolumePath();
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr)
        abort();  // the fuzzer's own scratch file, not the input's fault
    if (size > 0 && fwrite(data, 1, size, file) != size)
        abort();
    fclose(file);
    int status = untilEnded([&] {
        readImage(path);
    });
    remove(path.c_str());
    return status;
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
