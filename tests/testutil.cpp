// Test helpers.
#include "testutil.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "io/image.h"

// mkdtemp replaces the X's in place, so the pattern is copied into a writable buffer ended by a
// zero byte. The folder belongs to the caller, who passes it to removeTree when done.
std::string makeTempDir()
{
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/vorlith-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("cannot create a temporary folder");
    return buffer.data();
}

void removeTree(const std::string& path)
{
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

namespace {
// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

RunResult runCommand(const std::string& commandLine)
{
    std::string dir = makeTempDir();
    std::string out = dir + "/out", err = dir + "/err";
    // The parentheses put the whole command line in one subshell, so the redirections cover every
    // part of a compound such as "cd x && y". With /dev/null as input, a program that reads stdin
    // sees end of file and does not wait.
    std::string full = "(" + commandLine + ") >'" + out + "' 2>'" + err + "' </dev/null";
    int raw = system(full.c_str());
    RunResult result;
    // Death by a signal becomes 128 plus its number, as shells report it: signal 9 gives 137.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    result.out = slurp(out);
    result.err = slurp(err);
    removeTree(dir);
    return result;
}

void writeNiftiFixture(const std::string& path, int m, int n, int o, int datatype, const void* voxels, size_t bytes,
                       bool gzip, int dim0, int dim4, float voxOffset,
                       const std::function<void(unsigned char*)>& patchHeader)
{
    // The 348-byte NIfTI-1 header plus four extension bytes, left at zero to mean that no
    // extension follows.
    unsigned char header[352];
    memset(header, 0, sizeof(header));
    auto putShort = [&](int offset, int16_t v) { memcpy(header + offset, &v, 2); };
    int32_t size = 348;
    memcpy(header, &size, 4);
    putShort(40, static_cast<int16_t>(dim0));
    putShort(42, static_cast<int16_t>(m));
    putShort(44, static_cast<int16_t>(n));
    putShort(46, static_cast<int16_t>(o));
    putShort(48, static_cast<int16_t>(dim4));
    putShort(70, static_cast<int16_t>(datatype));
    memcpy(header + 108, &voxOffset, 4);
    memcpy(header + 344, "n+1\0", 4);
    // Runs after every field is set, so a test can overwrite any of them. The padding below still
    // follows the voxOffset argument, not a patched value.
    if (patchHeader)
        patchHeader(header);
    // An offset of 368 gives 16 filler bytes; 352 or less gives none. The filler is not zero, so a
    // reader that ignores the offset gets visibly wrong voxels.
    std::vector<unsigned char> padding(voxOffset > 352 ? size_t(voxOffset) - 352 : 0, 0xAB);
    if (gzip) {
        gzFile file = gzopen(path.c_str(), "wb");
        gzwrite(file, header, sizeof(header));
        if (!padding.empty())
            gzwrite(file, padding.data(), unsigned(padding.size()));
        if (bytes > 0)
            gzwrite(file, voxels, unsigned(bytes));
        gzclose(file);
    } else {
        FILE* file = fopen(path.c_str(), "wb");
        fwrite(header, 1, sizeof(header), file);
        if (!padding.empty())
            fwrite(padding.data(), 1, padding.size(), file);
        if (bytes > 0)
            fwrite(voxels, 1, bytes, file);
        fclose(file);
    }
}

std::vector<unsigned char> readAllBytes(const std::string& path, bool gunzip)
{
    std::vector<unsigned char> result;
    if (!gunzip) {
        std::string s = slurp(path);
        result.assign(s.begin(), s.end());
        return result;
    }
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr)
        return result;
    unsigned char buffer[65536];
    int got;
    // gzread returns 0 at the end and -1 on an error; either stops the loop, and the bytes read so
    // far are kept.
    while ((got = gzread(file, buffer, sizeof(buffer))) > 0)
        result.insert(result.end(), buffer, buffer + got);
    gzclose(file);
    return result;
}

void writeFloatVolume(const std::string& path, const std::vector<float>& voxels, int m, int n, int o)
{
    const Image image(voxels, {m, n, o});
    // The writer prints progress; keep test output quiet.
    fflush(stdout);
    int saved = dup(1);
    FILE* sink = fopen("/dev/null", "w");
    dup2(fileno(sink), 1);
    bool ok = writeImage(path, image, {1.0f, 1.0f, 1.0f});
    // Must come before stdout is restored, or progress text still in the buffer would reach the
    // real output.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    fclose(sink);
    // Checked only now, so that stdout is already restored when this throws.
    if (!ok)
        throw std::runtime_error("cannot write " + path);
}

// Rows x,y,z of a point file (its header line skipped).
std::vector<double> readPoints(const std::string& path)
{
    std::vector<double> points;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        for (char& c : line)
            if (c == ',')
                c = ' ';
        std::istringstream row(line);
        double p[3];
        // The header is dropped because it does not parse as three numbers, not because it comes
        // first; columns after the third are ignored.
        if (row >> p[0] >> p[1] >> p[2])
            points.insert(points.end(), p, p + 3);
    }
    return points;
}
