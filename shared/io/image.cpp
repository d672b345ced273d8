// NIfTI-1 volumes: the reader for five stored types (eight for imported scans) and the minimal float writer.
#include "image.h"
#include "output.h"
#include "runtime/fail.h"

#include <zlib.h>

#include <cmath>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

namespace {

const int headerBytes = 352;

// zlib's message without the "path: " it starts with.
std::string zlibMessage(gzFile file, const std::string& path, int& err)
{
    std::string message = gzerror(file, &err);
    if (message.compare(0, path.size() + 2, path + ": ") == 0)
        message.erase(0, path.size() + 2);
    return message;
}

[[noreturn]] void readFailure(const std::string& message)
{
    throw ProgramError("File error. " + message + " Exiting.\n", 1);
}

int16_t int16At(const unsigned char* h, int offset)
{
    int16_t v;
    memcpy(&v, h + offset, 2);
    return v;
}

template <typename T>
void convertVoxels(float* out, const std::vector<unsigned char>& raw, int64_t count)
{
    const T* in = reinterpret_cast<const T*>(raw.data());
    for (int64_t x = 0; x < count; x++)
        out[x] = static_cast<float>(in[x]);
}

// Reads exactly bytes from the stream; grows the buffer as data arrives (at
// most doubling it, in steps of 64 KiB to 16 MiB) so that a tiny file claiming
// huge dimensions never triggers a huge allocation.
bool readExactly(gzFile file, std::vector<unsigned char>& buffer, int64_t bytes)
{
    const int64_t firstStep = 1 << 16, largestStep = 1 << 24;
    int64_t done = 0;
    while (done < bytes) {
        int64_t want = std::min(std::min(std::max(firstStep, done), largestStep), bytes - done);
        buffer.resize(static_cast<size_t>(done + want));
        int got = gzread(file, buffer.data() + done, static_cast<unsigned>(want));
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

[[noreturn]] void outOfMemory(const std::string& path, int m, int n, int o, int64_t bytes)
{
    throw ProgramError(formatted("File error. Not enough memory to read %s: its %dx%dx%d voxels need %.1f GiB. "
                                 "Exiting.\n",
                                 path.c_str(), m, n, o, double(bytes) / (1024.0 * 1024.0 * 1024.0)),
                       1);
}

// Skips bytes of the stream through a small scratch buffer.
bool skipBytes(gzFile file, int64_t bytes)
{
    unsigned char scratch[1 << 14];
    while (bytes > 0) {
        int got = gzread(file, scratch, static_cast<unsigned>(std::min<int64_t>(bytes, sizeof(scratch))));
        if (got <= 0)
            return false;
        bytes -= got;
    }
    return true;
}

void reverseBytes(unsigned char* p, int width)
{
    std::reverse(p, p + width);
}

// Brings the fields of a big-endian NIfTI-1 header into this machine's order.
void swapHeader(unsigned char* h)
{
    reverseBytes(h, 4);  // sizeof_hdr
    reverseBytes(h + 32, 4);  // extents
    reverseBytes(h + 36, 2);  // session_error
    for (int offset = 40; offset < 56; offset += 2)  // dim[8]
        reverseBytes(h + offset, 2);
    for (int offset = 56; offset < 68; offset += 4)  // intent_p1..p3
        reverseBytes(h + offset, 4);
    for (int offset = 68; offset < 76; offset += 2)  // intent_code, datatype, bitpix, slice_start
        reverseBytes(h + offset, 2);
    for (int offset = 76; offset < 120; offset += 4)  // pixdim[8], vox_offset, scl_slope, scl_inter
        reverseBytes(h + offset, 4);
    reverseBytes(h + 120, 2);  // slice_end
    for (int offset = 124; offset < 148; offset += 4)  // cal_max, cal_min, slice_duration, toffset, glmax, glmin
        reverseBytes(h + offset, 4);
    reverseBytes(h + 252, 2);  // qform_code
    reverseBytes(h + 254, 2);  // sform_code
    for (int offset = 256; offset < 328; offset += 4)  // quatern, qoffset, srow_x, srow_y, srow_z
        reverseBytes(h + offset, 4);
}

void swapVoxels(std::vector<unsigned char>& raw, int width, int64_t count)
{
    if (width > 1)
        for (int64_t x = 0; x < count; x++)
            reverseBytes(raw.data() + x * width, width);
}

}  // namespace

namespace {

// The reader behind readImage and readScanImage: widerTypes also admits the
// datatypes of scans made elsewhere (int8, uint16, uint32).
Image readNifti(const std::string& path, bool widerTypes)
{
    errno = 0;
    gzFile file = gzopen(path.c_str(), "rb");
    if (file == nullptr) {
        // The fixed message does not name the file; standard error does.
        throw ProgramError("File error. Did not find file. Exiting.\n", 1,
                           path + ": " + (errno != 0 ? strerror(errno) : "cannot be opened") + "\n");
    }
    unsigned char header[headerBytes];
    int got = gzread(file, header, headerBytes);
    if (got != headerBytes) {
        int err = 0;
        std::string why = zlibMessage(file, path, err);  // copied: gzclose frees it
        gzclose(file);
        if (got < 0 || (err != Z_OK && err != Z_BUF_ERROR))
            readFailure(path + (err == Z_ERRNO ? " cannot be read: " : " is damaged: ") + why + ".");
        readFailure(path + " is not a NIfTI-1 volume: its header is incomplete (" + std::to_string(got < 0 ? 0 : got) +
                    " of 352 bytes).");
    }
    const NiftiKind kind = niftiKind(header);
    if (kind == NiftiKind::nifti2) {
        gzclose(file);
        readFailure(path + " is a NIfTI-2 file; convert it to NIfTI-1 (for example with nibabel or c3d) and give "
                           "that file.");
    }
    const bool swap = kind == NiftiKind::nifti1BigEndian;
    if (swap)
        swapHeader(header);
    int m = int16At(header, 42), n = int16At(header, 44), o = int16At(header, 46);
    int datatype = int16At(header, 70);
    if (m < 1 || n < 1 || o < 1) {
        gzclose(file);
        readFailure(path + " has dimensions " + std::to_string(m) + "x" + std::to_string(n) + "x" + std::to_string(o) +
                    "; every dimension must be at least 1.");
    }
    int64_t count = int64_t(m) * n * o;
    if (count > INT_MAX) {
        gzclose(file);
        readFailure(path + " has " + std::to_string(count) + " voxels, more than this system can index.");
    }
    int bytesPerVoxel = 0;
    switch (datatype) {
    case 2: bytesPerVoxel = 1; break;
    case 4: bytesPerVoxel = 2; break;
    case 8: bytesPerVoxel = 4; break;
    case 16: bytesPerVoxel = 4; break;
    case 64: bytesPerVoxel = 8; break;
    case 256: bytesPerVoxel = widerTypes ? 1 : 0; break;
    case 512: bytesPerVoxel = widerTypes ? 2 : 0; break;
    case 768: bytesPerVoxel = widerTypes ? 4 : 0; break;
    default: break;
    }
    if (bytesPerVoxel == 0) {
        gzclose(file);
        throw ProgramError("Datatype " + std::to_string(datatype) + " not supported. Exiting.\n", 1);
    }
    // Files with header extensions keep their voxels further on.
    float voxOffset;
    memcpy(&voxOffset, header + 108, 4);
    if (voxOffset > headerBytes && voxOffset < 1e9f) {
        if (!skipBytes(file, static_cast<int64_t>(voxOffset) - headerBytes)) {
            gzclose(file);
            readFailure(path + " ends before its voxels begin (vox_offset " + std::to_string(int64_t(voxOffset)) + ").");
        }
    }
    std::vector<unsigned char> raw;
    int64_t bytes = count * bytesPerVoxel;
    bool complete = false;
    try {
        complete = readExactly(file, raw, bytes);
    } catch (const std::bad_alloc&) {
        gzclose(file);
        outOfMemory(path, m, n, o, bytes);
    }
    if (!complete) {
        int err = 0;
        std::string why = zlibMessage(file, path, err);  // copied: gzclose frees it
        gzclose(file);
        if (err != Z_OK && err != Z_BUF_ERROR)
            readFailure(path + (err == Z_ERRNO ? " cannot be read: " : " is damaged: ") + why + ".");
        readFailure(path + " is truncated: its " + std::to_string(m) + "x" + std::to_string(n) + "x" +
                    std::to_string(o) + " voxels of datatype " + std::to_string(datatype) + " need " +
                    std::to_string(bytes) + " bytes after the header.");
    }
    // A compressed file is read to its end so that its check sum is verified:
    // a flipped bit that still inflates would otherwise pass unnoticed.
    if (!gzdirect(file))
        skipBytes(file, INT64_MAX);
    int err = 0;
    std::string why = zlibMessage(file, path, err);
    gzclose(file);
    if (err != Z_OK)
        readFailure(path + (err == Z_ERRNO ? " cannot be read: " : " is damaged: ") + why + ".");

    if (swap)
        swapVoxels(raw, bytesPerVoxel, count);

    Image image;
    try {
        image = Image(Grid{m, n, o});
    } catch (const std::bad_alloc&) {
        outOfMemory(path, m, n, o, bytes + count * int64_t(sizeof(float)));
    }
    switch (datatype) {
    case 2: convertVoxels<uint8_t>(image.data.data(), raw, count); break;
    case 4: convertVoxels<int16_t>(image.data.data(), raw, count); break;
    case 8: convertVoxels<int32_t>(image.data.data(), raw, count); break;
    case 16: memcpy(image.data.data(), raw.data(), static_cast<size_t>(bytes)); break;
    case 64: convertVoxels<double>(image.data.data(), raw, count); break;
    case 256: convertVoxels<int8_t>(image.data.data(), raw, count); break;
    case 512: convertVoxels<uint16_t>(image.data.data(), raw, count); break;
    case 768: convertVoxels<uint32_t>(image.data.data(), raw, count); break;
    }
    // The header is in this machine's order now.
    parseNiftiGeometry(header, false, image.geometry);
    image.geometry.bigEndian = swap;
    printf("Read image with dimensions %dx%dx%d of datatype %d\n", m, n, o, datatype);
    return image;
}

void applyScaling(Image& image)
{
    const double slope = image.geometry.sclSlope;
    const double inter = std::isfinite(image.geometry.sclInter) ? image.geometry.sclInter : 0.0;
    if (slope != 0.0 && std::isfinite(slope))
        for (float& v : image.data)
            v = float(slope * double(v) + inter);
}

}  // namespace

Image readImage(const std::string& path) { return readNifti(path, false); }

Image readImageInPhysicalUnits(const std::string& path)
{
    Image image = readImage(path);
    applyScaling(image);
    return image;
}

Image readScanInPhysicalUnits(const std::string& path)
{
    Image image = readNifti(path, true);
    applyScaling(image);
    return image;
}

int64_t nonFiniteCount(const Image& image)
{
    int64_t count = 0;
    for (float v : image.data)
        count += std::isfinite(v) ? 0 : 1;
    return count;
}

void requireFiniteVoxels(const Image& image, const char* what, const std::string& path)
{
    const int64_t count = nonFiniteCount(image);
    if (count > 0)
        throw ProgramError(formatted("File error. The %s %s holds %lld voxels that are not finite numbers (NaN or "
                                     "infinite) of %lld; replace them (for example by the background value) and run "
                                     "again. Exiting.\n",
                                     what, path.c_str(), static_cast<long long>(count),
                                     static_cast<long long>(image.data.size())),
                           1);
}

std::vector<float> readVoxelSize(const std::string& path)
{
    NiftiGeometry geometry;
    readNiftiGeometry(path, geometry);
    return {geometry.voxelSize[0], geometry.voxelSize[1], geometry.voxelSize[2]};
}

void createNiftiHeader(char* header, int m, int n, int o, std::vector<float> voxelSize, int type)
{
    (void)type;  // every volume written is 32-bit float
    createNiftiHeader(header, m, n, o, voxelSizeGeometry(voxelSize.data()));
}

void createNiftiHeader(char* header, int m, int n, int o, const NiftiGeometry& geometry)
{
    memset(header, 0, headerBytes);
    auto putInt = [&](int offset, int32_t v) { memcpy(header + offset, &v, 4); };
    auto putShort = [&](int offset, int16_t v) { memcpy(header + offset, &v, 2); };
    auto putFloat = [&](int offset, float v) { memcpy(header + offset, &v, 4); };
    putInt(0, 348);
    putShort(40, o > 1 ? 3 : 2);
    putShort(42, static_cast<int16_t>(m));
    putShort(44, static_cast<int16_t>(n));
    putShort(46, static_cast<int16_t>(o));
    for (int d = 4; d <= 7; d++)
        putShort(40 + 2 * d, 1);
    putShort(70, 16);
    putShort(72, 32);
    putFloat(76, geometry.pixdim0);
    putFloat(80, geometry.voxelSize[0]);
    putFloat(84, geometry.voxelSize[1]);
    putFloat(88, geometry.voxelSize[2]);
    for (int d = 4; d <= 7; d++)
        putFloat(76 + 4 * d, 1.0f);
    putFloat(108, 352.0f);
    header[123] = static_cast<char>(geometry.xyztUnits);
    putShort(252, static_cast<int16_t>(geometry.qformCode));
    putShort(254, static_cast<int16_t>(geometry.sformCode));
    for (int a = 0; a < 3; a++) {
        putFloat(256 + 4 * a, geometry.quatern[a]);
        putFloat(268 + 4 * a, geometry.qoffset[a]);
    }
    for (int e = 0; e < 12; e++)
        putFloat(280 + 4 * e, geometry.srow[e]);
    memcpy(header + 344, "n+1\0", 4);
}

bool writeImage(const std::string& path, const Image& image, std::vector<float> voxelSize)
{
    return writeImage(path, image, voxelSizeGeometry(voxelSize.data()));
}

bool writeImage(const std::string& path, const Image& image, const NiftiGeometry& geometry)
{
    char header[headerBytes];
    createNiftiHeader(header, image.m, image.n, image.o, geometry);
    printf("Writing image with dimensions %dx%dx%d\n", image.m, image.n, image.o);
    size_t bytes = size_t(int64_t(image.m) * image.n * image.o) * sizeof(float);
    if (!writeFileAtomically(path, {{header, headerBytes}, {image.data.data(), bytes}}, true))
        return false;
    printf("File %s written.\n", path.c_str());
    return true;
}
