// Output files: the target a path leads to, the temporary file renamed onto
// it, direct writes to special files, and the signal handlers that remove the
// temporary files of an interrupted run.
#include "output.h"
#include "runtime/fail.h"
#include "runtime/parallel.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Parts = std::vector<std::pair<const void*, size_t>>;

// The temporary files being written, for the signal handler, which may only
// read lock-free atomics and call unlink. A slot is free (0), being filled (1)
// or names a file to remove (2).
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the signal handler reads the slot states");
const int slotCount = 32;
struct TemporarySlot {
    std::atomic<int> state{0};
    char path[PATH_MAX + 64];
};
TemporarySlot temporarySlots[slotCount];

extern "C" void removeTemporariesAndExit(int signal)
{
    for (TemporarySlot& slot : temporarySlots)
        if (slot.state.load() == 2)
            unlink(slot.path);
    _exit(128 + signal);
}

void installSignalHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const int signals[] = {SIGINT, SIGTERM, SIGHUP};
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = removeTemporariesAndExit;
        sigemptyset(&action.sa_mask);
        for (int s : signals)
            sigaddset(&action.sa_mask, s);
        for (int s : signals) {
            struct sigaction old;
            // Only the default ending is replaced: an ignored signal (nohup,
            // background jobs) or a handler of the program's own stays.
            if (sigaction(s, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
                sigaction(s, &action, nullptr);
        }
    });
}

// Claims a slot naming path; -1 when none is free or the name does not fit
// (the file is still written, only not removed on a signal). A name is
// claimed before the file is created, so that no signal falls between.
int registerTemporary(const std::string& path)
{
    if (path.size() >= sizeof(temporarySlots[0].path))
        return -1;
    for (int s = 0; s < slotCount; s++) {
        int expected = 0;
        if (temporarySlots[s].state.compare_exchange_strong(expected, 1)) {
            memcpy(temporarySlots[s].path, path.c_str(), path.size() + 1);
            temporarySlots[s].state.store(2);
            return s;
        }
    }
    return -1;
}

void releaseTemporary(int slot)
{
    if (slot >= 0)
        temporarySlots[slot].state.store(0);
}

// The name a chain of symbolic links starting at path ends at; a dangling
// chain ends at the name it points to. Relative links count from their own
// folder. False (with errno set) when a link cannot be read or the chain
// does not end.
bool followLinks(const std::string& path, std::string& target)
{
    target = path;
    for (int hops = 0; hops <= 40; hops++) {
        struct stat status;
        if (lstat(target.c_str(), &status) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(status.st_mode))
            return true;
        std::vector<char> link(PATH_MAX + 1);
        ssize_t got = readlink(target.c_str(), link.data(), link.size());
        if (got < 0)
            return false;
        if (size_t(got) >= link.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string next(link.data(), size_t(got));
        size_t slash = target.rfind('/');
        if (next[0] != '/' && slash != std::string::npos)
            next = target.substr(0, slash + 1) + next;
        target = next;
    }
    errno = ELOOP;
    return false;
}

// Writes bytes to fd; the reason of a failure, or "".
std::string writeAll(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t wrote = write(fd, bytes, std::min<size_t>(size, 1u << 30));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return wrote < 0 ? strerror(errno) : "nothing could be written";
        bytes += wrote;
        size -= size_t(wrote);
    }
    return "";
}

// Blocks of 1 MiB, each deflated on its own from the 32 KiB before it as the
// dictionary and ended on a byte boundary, follow each other as one deflate
// stream: one gzip member, the same bytes whatever the number of workers.
const size_t deflateBlock = size_t(1) << 20, deflateWindow = size_t(1) << 15;

// Bytes [begin, end) of the parts taken as one run: a pointer into the part
// that holds them all, or their copy in scratch.
const unsigned char* spanOf(const Parts& parts, size_t begin, size_t end, std::vector<unsigned char>& scratch)
{
    size_t at = 0;
    for (const auto& part : parts) {
        if (begin >= at && end <= at + part.second)
            return static_cast<const unsigned char*>(part.first) + (begin - at);
        at += part.second;
    }
    scratch.resize(end - begin);
    at = 0;
    for (const auto& part : parts) {
        const size_t from = std::max(begin, at), to = std::min(end, at + part.second);
        if (from < to)
            memcpy(scratch.data() + (from - begin), static_cast<const unsigned char*>(part.first) + (from - at),
                   to - from);
        at += part.second;
    }
    return scratch.data();
}

// The size bytes at data deflated into out as one block of the stream, with
// the window bytes before data as the dictionary; the last block ends the
// stream, the others end on a byte boundary. False if zlib fails.
bool deflateBlockOf(const unsigned char* data, size_t window, size_t size, bool last, std::vector<unsigned char>& out)
{
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    bool fine = window == 0 || deflateSetDictionary(&stream, data - window, uInt(window)) == Z_OK;
    out.resize(deflateBound(&stream, uLong(size)) + 16);
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = uInt(size);
    stream.next_out = out.data();
    stream.avail_out = uInt(out.size());
    const int status = fine ? deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
    fine = fine && stream.avail_in == 0 && (last ? status == Z_STREAM_END : status == Z_OK);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return fine;
}

// The parts as one gzip file at zlib's fastest level, their blocks deflated
// on the worker team, a round of them at a time; closes fd.
std::string writeBlocks(int fd, const Parts& parts)
{
    size_t size = 0;
    for (const auto& part : parts)
        size += part.second;
    // Header: no name, no time, fastest compression, Unix.
    const unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 3};
    std::string why = writeAll(fd, header, sizeof(header));
    const size_t blocks = std::max<size_t>(1, (size + deflateBlock - 1) / deflateBlock);
    auto lengthOf = [&](size_t block) { return std::min(size - block * deflateBlock, deflateBlock); };
    const size_t round = size_t(std::max(1, workerCount())) * 2;
    std::vector<std::vector<unsigned char>> compressed(std::min(blocks, round));
    std::vector<uLong> crcs(compressed.size());
    uLong crc = crc32(0L, Z_NULL, 0);
    try {
        for (size_t first = 0; why.empty() && first < blocks; first += round) {
            const size_t count = std::min(round, blocks - first);
            std::atomic<bool> failed{false};
            parallelFor(int64_t(count), [&](int64_t begin, int64_t end) {
                std::vector<unsigned char> scratch;
                for (int64_t b = begin; b < end; b++) {
                    const size_t block = first + size_t(b);
                    const size_t from = block * deflateBlock, length = lengthOf(block);
                    const size_t window = std::min(from, deflateWindow);
                    const unsigned char* bytes = spanOf(parts, from - window, from + length, scratch) + window;
                    if (!deflateBlockOf(bytes, window, length, block + 1 == blocks, compressed[size_t(b)]))
                        failed = true;
                    crcs[size_t(b)] = crc32(0L, bytes, uInt(length));
                }
            });
            if (failed)
                why = "compression failed";
            for (size_t b = 0; why.empty() && b < count; b++) {
                crc = crc32_combine(crc, crcs[b], z_off_t(lengthOf(first + b)));
                why = writeAll(fd, compressed[b].data(), compressed[b].size());
            }
        }
    } catch (const std::bad_alloc&) {
        why = "not enough memory to compress it";
    }
    unsigned char trailer[8];
    for (int i = 0; i < 4; i++) {
        trailer[i] = static_cast<unsigned char>(crc >> (8 * i));
        trailer[4 + i] = static_cast<unsigned char>(uint64_t(size) >> (8 * i));
    }
    if (why.empty())
        why = writeAll(fd, trailer, sizeof(trailer));
    if (close(fd) != 0 && why.empty())
        why = strerror(errno);
    return why;
}

// Writes the parts to fd and closes it; the reason of a failure, or "".
std::string writeParts(int fd, const Parts& parts, Compression compression)
{
    if (compression == Compression::blocks)
        return writeBlocks(fd, parts);
    std::string why;
    if (compression == Compression::gzip) {
        gzFile file = gzdopen(fd, "wb");
        if (file == nullptr) {
            close(fd);
            return "compression could not start";
        }
        for (const auto& part : parts) {
            const char* bytes = static_cast<const char*>(part.first);
            size_t left = part.second;
            while (why.empty() && left > 0) {
                unsigned want = static_cast<unsigned>(std::min<size_t>(left, 1u << 30));
                if (gzwrite(file, bytes, want) <= 0) {
                    int err = 0;
                    why = gzerror(file, &err);
                    if (why.compare(0, 4, "<fd:") == 0 && why.find(": ") != std::string::npos)
                        why.erase(0, why.find(": ") + 2);  // zlib names the descriptor
                    if (err == Z_ERRNO)
                        why = strerror(errno);
                }
                bytes += want;
                left -= want;
            }
        }
        int closed = gzclose(file);
        if (why.empty() && closed != Z_OK)
            why = closed == Z_ERRNO ? strerror(errno) : "compression failed";
        return why;
    }
    for (const auto& part : parts)
        if (why.empty())
            why = writeAll(fd, part.first, part.second);
    if (close(fd) != 0 && why.empty())
        why = strerror(errno);
    return why;
}

// A file that could not be opened or created. The fixed message of the
// compressed writer does not name the file; standard error does.
bool reportUnopened(const std::string& path, Compression compression, int error)
{
    if (compression != Compression::none) {
        fprintf(stderr, "%s: %s\n", path.c_str(), error != 0 ? strerror(error) : "cannot be created");
        printf("File error. Could not write file.\n");
    } else {
        printf("File error. Could not write file %s: %s.\n", path.c_str(), strerror(error));
    }
    return false;
}

bool reportFailure(const std::string& path, const std::string& why)
{
    printf("File error. Could not write file %s: %s.\n", path.c_str(), why.c_str());
    return false;
}

// Devices, FIFOs and sockets take the bytes where they are; so does a regular
// file reached through a link the kernel resolves in its own way.
bool writeDirectly(const std::string& path, const Parts& parts, Compression compression, bool regular)
{
    int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (regular ? O_TRUNC : 0));
    if (fd < 0)
        return reportUnopened(path, compression, errno);
    std::string why = writeParts(fd, parts, compression);
    return why.empty() || reportFailure(path, why);
}

// Writes a temporary file beside target and renames it onto target; existing
// carries the status of the file it replaces (or nullptr for a new name).
bool writeReplacing(const std::string& path, const std::string& target, const struct stat* existing,
                    const Parts& parts, Compression compression)
{
    static std::atomic<unsigned long> calls{0};
    // Never wider than the file it replaces, even for a moment.
    const mode_t mode = existing ? existing->st_mode & 0777 : 0666;
    std::string temporary;
    int slot = -1, fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
        temporary = target + ".part" + std::to_string(getpid()) + "-" + std::to_string(calls++);
        slot = registerTemporary(temporary);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            int error = errno;
            releaseTemporary(slot);
            if (error != EEXIST)
                return reportUnopened(path, compression, error);
        }
    }
    if (fd < 0)
        return reportUnopened(path, compression, EEXIST);
    if (existing) {
        // Ownership is kept where allowed (root, or a group of ours); the
        // permission bits are set after it, as a change of owner clears some.
        if ((existing->st_uid != geteuid() || existing->st_gid != getegid()) &&
            fchown(fd, existing->st_uid, existing->st_gid) != 0)
            (void)!fchown(fd, uid_t(-1), existing->st_gid);
        (void)!fchmod(fd, mode);
    }
    std::string why = writeParts(fd, parts, compression);
    if (why.empty() && rename(temporary.c_str(), target.c_str()) != 0)
        why = strerror(errno);
    if (!why.empty())
        unlink(temporary.c_str());
    releaseTemporary(slot);
    return why.empty() || reportFailure(path, why);
}

}  // namespace

bool writeFileAtomically(const std::string& path, const Parts& parts, bool gzip)
{
    return writeFileAtomically(path, parts, gzip ? Compression::gzip : Compression::none);
}

bool writeFileAtomically(const std::string& path, const Parts& parts, Compression compression)
{
    installSignalHandlers();
    if (path.empty())  // no folder to put a temporary file in
        return reportUnopened(path, compression, ENOENT);
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT)
            return reportUnopened(path, compression, errno);
        // A new name, or a link to one.
        std::string target;
        if (!followLinks(path, target))
            return reportUnopened(path, compression, errno);
        return writeReplacing(path, target, nullptr, parts, compression);
    }
    if (S_ISDIR(status.st_mode))
        return reportFailure(path, strerror(EISDIR));
    if (!S_ISREG(status.st_mode))
        return writeDirectly(path, parts, compression, false);
    // A link the kernel resolves in its own way (/dev/stdout onto a file) is
    // written where the kernel leads. Another writer may rename a new file
    // into place between the looks, so a mismatch is looked at again before
    // it counts.
    for (int look = 0; look < 4; look++) {
        std::string target;
        struct stat reached;
        if (look > 0 && (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)))
            break;
        if (followLinks(path, target) && stat(target.c_str(), &reached) == 0 && reached.st_dev == status.st_dev &&
            reached.st_ino == status.st_ino)
            return writeReplacing(path, target, &status, parts, compression);
    }
    return writeDirectly(path, parts, compression, true);
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first, second;
    return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

namespace {

// The folder a file name lies in: "." for a bare name.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

[[noreturn]] void refuseOutput(const std::string& path, const std::string& why, char letter, const std::string& what,
                               const std::string& todo)
{
    throw ProgramError(formatted("File error. Could not write file %s: %s. Check -%c (%s): %s. Exiting.\n",
                                 path.c_str(), why.c_str(), letter, what.c_str(), todo.c_str()),
                       1);
}

}  // namespace

void requireWritableOutput(const std::string& path, char letter, const std::string& what)
{
    if (path.empty())
        refuseOutput(path, strerror(ENOENT), letter, what, "name a file");
    struct stat status;
    if (stat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode))
            refuseOutput(path, strerror(EISDIR), letter, what, "name a file in that folder, not the folder");
        if (!S_ISREG(status.st_mode)) {  // written where it is
            if (access(path.c_str(), W_OK) != 0)
                refuseOutput(path, strerror(errno), letter, what, "name a file you may write");
            return;
        }
    } else if (errno != ENOENT) {
        refuseOutput(path, strerror(errno), letter, what, "name a file you may write");
    }
    // A regular file or a new name: the temporary file is made beside the
    // final target of any link chain.
    std::string target;
    if (!followLinks(path, target))
        refuseOutput(path, strerror(errno), letter, what, "name a file you may write");
    const std::string folder = folderOf(target);
    struct stat folderStatus;
    if (stat(folder.c_str(), &folderStatus) != 0) {
        const int error = errno;
        refuseOutput(path, strerror(error), letter, what,
                     error == ENOENT ? "create the folder " + folder + " first, or name a file in an existing one"
                                     : "name a file in a folder you may write");
    }
    if (!S_ISDIR(folderStatus.st_mode))
        refuseOutput(path, strerror(ENOTDIR), letter, what, folder + " is not a folder");
    if (access(folder.c_str(), W_OK | X_OK) != 0)
        refuseOutput(path, strerror(errno), letter, what, "the folder " + folder + " cannot be written; name a file in one that can");
}

void requireReadableInput(const std::string& path, char letter, const std::string& what)
{
    // Non-blocking, so that a FIFO with no writer yet does not hold the check.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
        error = EISDIR;
    if (fd >= 0)
        close(fd);
    if (error != 0)
        throw ProgramError(formatted("File error. Could not read file %s: %s. Check -%c (%s). Exiting.\n",
                                     path.c_str(), strerror(error), letter, what.c_str()),
                           1);
}
