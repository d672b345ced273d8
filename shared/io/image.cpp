// NIfTI-1 volumes: the reader for five stored types (eight for imported scans) and the minimal float writer.
#include "image.h"
#include "output.h"
#include "runtime/fail.h"
#include "runtime/parallel.h"

#include <zlib.h>

#include <cmath>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <unistd.h>

namespace {

// The fixed 348 bytes of a NIfTI-1 header plus the four bytes after them that flag extensions;
// voxels start here unless vox_offset says later.
const int headerBytes = 352;

// zlib's message without the "path: " it starts with.
std::string zlibMessage(gzFile file, const std::string& path, int& err)
{
    // Copied into a std::string at once, because the text gzerror returns belongs to the stream
    // and is gone after gzclose.
    std::string message = gzerror(file, &err);
    // For the path scan.nii the first 10 characters are compared, so "scan.nii: incorrect data
    // check" becomes "incorrect data check". A message without that prefix, even a shorter one,
    // stays whole.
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
    // Copying avoids a misaligned read. The bytes are taken in this machine's order, so a
    // big-endian header has to pass through swapHeader first.
    int16_t v;
    memcpy(&v, h + offset, 2);
    return v;
}

template <typename T>
void convertVoxels(float* out, const std::vector<unsigned char>& raw, int64_t count)
{
    // raw must hold count values of T, already in this machine's byte order. Wide integers and
    // doubles are rounded to the nearest float: 16777217 becomes 16777216.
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
        // The step equals what has arrived so far, within the two limits and the bytes still due:
        // 64 KiB, again 64 KiB, then 128 KiB, 256 KiB and so on up to 16 MiB. The last step is cut
        // to fit, so on success the buffer holds exactly the bytes asked for.
        int64_t want = std::min(std::min(std::max(firstStep, done), largestStep), bytes - done);
        buffer.resize(static_cast<size_t>(done + want));
        // The address is taken after the resize, which may have moved the buffer. A step of at
        // most 16 MiB also fits gzread's unsigned length and int result.
        int got = gzread(file, buffer.data() + done, static_cast<unsigned>(want));
        // 0 is the end of the data and a negative value an error. Both give false, and the caller
        // asks zlibMessage which it was.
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
    // Each multi-byte field is reversed at its own width. Text and single-byte fields, such as the
    // one at 123, have no byte order and are left alone. A second call would undo the first.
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
    // One-byte types have no order to change. For wider ones the width must be that of a whole
    // voxel: with width 2 the bytes 01 02 03 04 become 02 01 04 03.
    if (width > 1)
        for (int64_t x = 0; x < count; x++)
            reverseBytes(raw.data() + x * width, width);
}

}  // namespace

namespace {

// A compressed (or plain) file open for reading, closed on every way out.
struct ReadStream {
    gzFile file = nullptr;
    ~ReadStream()
    {
        // The pointer is null when gzopen failed or when readNiftiQuietly has already closed the
        // stream.
        if (file != nullptr)
            gzclose(file);
    }
};

// Why the stream stopped, as the messages name it.
[[noreturn]] void streamFailure(const std::string& path, int err, const std::string& why)
{
    // Z_ERRNO means the system could not deliver the bytes; other codes mean that the bytes
    // arrived but do not form a valid stream.
    readFailure(path + (err == Z_ERRNO ? " cannot be read: " : " is damaged: ") + why + ".");
}

// What the header says about the voxels that follow it.
struct VoxelLayout {
    int m = 0, n = 0, o = 0;
    int datatype = 0;
    int bytesPerVoxel = 0;
    bool swap = false;  // stored big-endian
    // The first factor is widened so that the product is formed in 64 bits; three 16-bit
    // dimensions cannot overflow it.
    int64_t count() const { return int64_t(m) * n * o; }
};

// Bytes per voxel of datatype; 0 for a type this reader does not take.
int bytesPerVoxelOf(int datatype, bool widerTypes)
{
    // The accepted codes must match the cases of voxelsAsFloats. A type given a width here but no
    // conversion there would pass readHeader and leave the image without its values.
    switch (datatype) {
    case 2: return 1;
    case 4: return 2;
    case 8: return 4;
    case 16: return 4;
    case 64: return 8;
    case 256: return widerTypes ? 1 : 0;
    case 512: return widerTypes ? 2 : 0;
    case 768: return widerTypes ? 4 : 0;
    default: return 0;
    }
}

// Reads and checks the 352-byte header into header (in this machine's order).
VoxelLayout readHeader(ReadStream& stream, const std::string& path, bool widerTypes, unsigned char* header)
{
    int got = gzread(stream.file, header, headerBytes);
    if (got != headerBytes) {
        int err = 0;
        std::string why = zlibMessage(stream.file, path, err);
        // Z_BUF_ERROR is a compressed stream that stops early, which is reported below as an
        // incomplete header, like a plain file that is too short. Other errors keep zlib's own
        // reason.
        if (got < 0 || (err != Z_OK && err != Z_BUF_ERROR))
            streamFailure(path, err, why);
        readFailure(path + " is not a NIfTI-1 volume: its header is incomplete (" + std::to_string(got < 0 ? 0 : got) +
                    " of 352 bytes).");
    }
    const NiftiKind kind = niftiKind(header);
    // An unknown kind is not refused here: it is read in this machine's order and still has to
    // pass the dimension and datatype checks.
    if (kind == NiftiKind::nifti2)
        readFailure(path + " is a NIfTI-2 file; convert it to NIfTI-1 (for example with nibabel or c3d) and give "
                           "that file.");
    VoxelLayout layout;
    layout.swap = kind == NiftiKind::nifti1BigEndian;
    // This must come before the fields are read, since int16At does not swap. The caller's header
    // stays swapped, and the vox_offset and geometry reads rely on that.
    if (layout.swap)
        swapHeader(header);
    // These are dim[1] to dim[3]. The number of dimensions and dim[4] onwards are not consulted,
    // so a series of volumes yields its first one.
    layout.m = int16At(header, 42), layout.n = int16At(header, 44), layout.o = int16At(header, 46);
    layout.datatype = int16At(header, 70);
    if (layout.m < 1 || layout.n < 1 || layout.o < 1)
        readFailure(path + " has dimensions " + std::to_string(layout.m) + "x" + std::to_string(layout.n) + "x" +
                    std::to_string(layout.o) + "; every dimension must be at least 1.");
    // The limit is 2147483647 voxels: 2048x2048x512 is one more and is refused. The check comes
    // before any voxel memory is requested.
    if (layout.count() > INT_MAX)
        readFailure(path + " has " + std::to_string(layout.count()) + " voxels, more than this system can index.");
    layout.bytesPerVoxel = bytesPerVoxelOf(layout.datatype, widerTypes);
    if (layout.bytesPerVoxel == 0)
        throw ProgramError("Datatype " + std::to_string(layout.datatype) + " not supported. Exiting.\n", 1);
    return layout;
}

// The stored voxel bytes, in this machine's order. A compressed file is read
// to its end so that its check sum is verified: a flipped bit that still
// inflates would otherwise pass unnoticed.
std::vector<unsigned char> readVoxelBytes(ReadStream& stream, const std::string& path, const VoxelLayout& layout,
                                          const unsigned char* header)
{
    // Files with header extensions keep their voxels further on.
    float voxOffset;
    memcpy(&voxOffset, header + 108, 4);
    // The header has been consumed already, so only the distance beyond it is skipped: an offset
    // of 416 skips 64 bytes. NaN fails the comparisons, and the upper bound keeps the conversion
    // to an integer in range.
    if (voxOffset > headerBytes && voxOffset < 1e9f &&
        !skipBytes(stream.file, static_cast<int64_t>(voxOffset) - headerBytes))
        readFailure(path + " ends before its voxels begin (vox_offset " + std::to_string(int64_t(voxOffset)) + ").");
    std::vector<unsigned char> raw;
    const int64_t bytes = layout.count() * layout.bytesPerVoxel;
    bool complete = false;
    try {
        complete = readExactly(stream.file, raw, bytes);
    } catch (const std::bad_alloc&) {
        outOfMemory(path, layout.m, layout.n, layout.o, bytes);
    }
    if (!complete) {
        int err = 0;
        std::string why = zlibMessage(stream.file, path, err);
        // Z_BUF_ERROR is left to the truncation message below, which tells the user how many bytes
        // the header promised.
        if (err != Z_OK && err != Z_BUF_ERROR)
            streamFailure(path, err, why);
        readFailure(path + " is truncated: its " + std::to_string(layout.m) + "x" + std::to_string(layout.n) + "x" +
                    std::to_string(layout.o) + " voxels of datatype " + std::to_string(layout.datatype) + " need " +
                    std::to_string(bytes) + " bytes after the header.");
    }
    // The result is not needed: the skip is meant to run until the data ends, and an error on the
    // way shows in the zlib status read next. A plain file has no check sum, so what follows its
    // voxels is not read.
    if (!gzdirect(stream.file))
        skipBytes(stream.file, INT64_MAX);
    int err = 0;
    std::string why = zlibMessage(stream.file, path, err);
    // Z_BUF_ERROR counts as damage here: the voxels arrived whole, but the compressed stream ended
    // before its trailer.
    if (err != Z_OK)
        streamFailure(path, err, why);
    if (layout.swap)
        swapVoxels(raw, layout.bytesPerVoxel, layout.count());
    return raw;
}

// The stored values as floats on the layout's grid.
Image voxelsAsFloats(const std::vector<unsigned char>& raw, const VoxelLayout& layout, const std::string& path)
{
    const int64_t count = layout.count();
    Image image;
    try {
        image = Image(Grid{layout.m, layout.n, layout.o});
    } catch (const std::bad_alloc&) {
        // The raw bytes and the floats exist at the same time, so the message adds both: 6 bytes
        // per voxel for datatype 4, 2 stored and 4 converted.
        outOfMemory(path, layout.m, layout.n, layout.o, int64_t(raw.size()) + count * int64_t(sizeof(float)));
    }
    float* out = image.data.data();
    // No default case is needed because readHeader has refused datatypes without a width. Datatype
    // 16 is float already and is copied as it stands.
    switch (layout.datatype) {
    case 2: convertVoxels<uint8_t>(out, raw, count); break;
    case 4: convertVoxels<int16_t>(out, raw, count); break;
    case 8: convertVoxels<int32_t>(out, raw, count); break;
    case 16: memcpy(out, raw.data(), raw.size()); break;
    case 64: convertVoxels<double>(out, raw, count); break;
    case 256: convertVoxels<int8_t>(out, raw, count); break;
    case 512: convertVoxels<uint16_t>(out, raw, count); break;
    case 768: convertVoxels<uint32_t>(out, raw, count); break;
    }
    return image;
}

// The reader behind readImage and readScanInPhysicalUnits: widerTypes also
// admits the datatypes of scans made elsewhere (int8, uint16, uint32).
Image readNiftiQuietly(const std::string& path, bool widerTypes, std::string& line)
{
    ReadStream stream;
    // gzopen can fail without setting errno, for instance when it runs out of memory. Clearing it
    // first keeps an older error out of the message.
    errno = 0;
    stream.file = gzopen(path.c_str(), "rb");
    if (stream.file == nullptr) {
        // The fixed message does not name the file; standard error does.
        throw ProgramError("File error. Did not find file. Exiting.\n", 1,
                           path + ": " + (errno != 0 ? strerror(errno) : "cannot be opened") + "\n");
    }
    unsigned char header[headerBytes];
    const VoxelLayout layout = readHeader(stream, path, widerTypes, header);
    std::vector<unsigned char> raw = readVoxelBytes(stream, path, layout, header);
    // Closing here frees the file and zlib's buffers before the float volume is allocated. The
    // pointer is then cleared so that the destructor does not close the stream again; if a step
    // above throws, the destructor does the closing.
    gzclose(stream.file);
    stream.file = nullptr;
    Image image = voxelsAsFloats(raw, layout, path);
    // The header is in this machine's order now.
    parseNiftiGeometry(header, false, image.geometry);
    // The parser was told not to swap and so recorded false. The file's real byte order has to be
    // restored after it, as the parser resets the whole geometry.
    image.geometry.bigEndian = layout.swap;
    char text[128];
    snprintf(text, sizeof text, "Read image with dimensions %dx%dx%d of datatype %d\n", layout.m, layout.n, layout.o,
             layout.datatype);
    // The line is handed back, not printed, so that readImages can print the lines in path order
    // whichever worker finishes first.
    line = text;
    return image;
}

// The same, the read line printed.
Image readNifti(const std::string& path, bool widerTypes)
{
    std::string line;
    Image image = readNiftiQuietly(path, widerTypes, line);
    fputs(line.c_str(), stdout);
    return image;
}

void applyScaling(Image& image)
{
    // With slope 1 and intercept -1024 a stored 1000 becomes -24; with slope 0 the values stay as
    // stored. The geometry keeps its slope, so a second call would scale the values again.
    const double slope = image.geometry.sclSlope;
    const double inter = std::isfinite(image.geometry.sclInter) ? image.geometry.sclInter : 0.0;
    if (slope != 0.0 && std::isfinite(slope))
        for (float& v : image.data)
            v = float(slope * double(v) + inter);
}

}  // namespace

Image readImage(const std::string& path) { return readNifti(path, false); }

std::vector<Image> readImages(const std::vector<std::string>& paths)
{
    const size_t count = paths.size();
    // Each path has its own element in the three vectors, which are sized before the workers
    // start, so the workers need no lock.
    std::vector<Image> images(count);
    std::vector<std::string> lines(count);
    std::vector<std::exception_ptr> failures(count);
    parallelFor(int64_t(count), [&](int64_t begin, int64_t end) {
        for (int64_t x = begin; x < end; x++) {
            try {
                images[size_t(x)] = readNiftiQuietly(paths[size_t(x)], false, lines[size_t(x)]);
            } catch (...) {
                // The failure is stored and the loop goes on, so one bad file does not decide
                // which others are read.
                failures[size_t(x)] = std::current_exception();
            }
        }
    });
    // If paths 2 and 3 of four fail, counting from 0, the lines of 0 and 1 are printed and the
    // failure of 2 is thrown; that of 3 is dropped.
    for (size_t x = 0; x < count; x++) {
        if (failures[x])
            std::rethrow_exception(failures[x]);
        fputs(lines[x].c_str(), stdout);
    }
    return images;
}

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
    // The result can be ignored: on failure the geometry holds its defaults, so each size is 1.
    readNiftiGeometry(path, geometry);
    return {geometry.voxelSize[0], geometry.voxelSize[1], geometry.voxelSize[2]};
}

void createNiftiHeader(char* header, int m, int n, int o, std::vector<float> voxelSize, int type)
{
    (void)type;  // every volume written is 32-bit float
    // voxelSize must hold at least three values, as voxelSizeGeometry reads three through the bare
    // pointer.
    createNiftiHeader(header, m, n, o, voxelSizeGeometry(voxelSize.data()));
}

void createNiftiHeader(char* header, int m, int n, int o, const NiftiGeometry& geometry)
{
    // Fields not set below stay zero. A zero scl_slope tells readers to take the voxels as they
    // are, and the zero bytes from 348 on say that no extension follows.
    memset(header, 0, headerBytes);
    auto putInt = [&](int offset, int32_t v) { memcpy(header + offset, &v, 4); };
    auto putShort = [&](int offset, int16_t v) { memcpy(header + offset, &v, 2); };
    auto putFloat = [&](int offset, float v) { memcpy(header + offset, &v, 4); };
    putInt(0, 348);
    // A single slice is declared as two-dimensional, yet its third dimension is still written as
    // 1, which readHeader requires.
    putShort(40, o > 1 ? 3 : 2);
    putShort(42, static_cast<int16_t>(m));
    putShort(44, static_cast<int16_t>(n));
    putShort(46, static_cast<int16_t>(o));
    for (int d = 4; d <= 7; d++)
        putShort(40 + 2 * d, 1);
    // Code 16 is 32-bit float, and the field after it gives the matching bits per voxel. Both must
    // agree with the float data writeImage puts behind the header.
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
    // The magic text, with its closing zero byte, says that header and voxels share one file.
    memcpy(header + 344, "n+1\0", 4);
}

bool writeImage(const std::string& path, const Image& image, std::vector<float> voxelSize)
{
    return writeImage(path, image, voxelSizeGeometry(voxelSize.data()));
}

bool writeImage(const std::string& path, const Image& image, const NiftiGeometry& geometry, Compression compression)
{
    char header[headerBytes];
    createNiftiHeader(header, image.m, image.n, image.o, geometry);
    printf("Writing image with dimensions %dx%dx%d\n", image.m, image.n, image.o);
    size_t bytes = size_t(int64_t(image.m) * image.n * image.o) * sizeof(float);
    // The two parts are written one after the other, so the voxels begin at byte 352 as vox_offset
    // states. image.data must hold at least the number of voxels its dimensions give.
    if (!writeFileAtomically(path, {{header, headerBytes}, {image.data.data(), bytes}}, compression))
        return false;
    printf("File %s written.\n", path.c_str());
    return true;
}
