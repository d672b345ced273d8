// Output files: what a write does to each kind of existing target, failures,
// concurrent writers, and interrupted runs (in-process and real programs).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "io/output.h"
#include "runtime/parallel.h"
#include "testutil.h"

namespace {

// Returns the entry names without "." and "..", as a set, so two listings compare equal whatever
// order readdir gives. A folder that cannot be opened gives an empty set, the same as an empty
// folder; the checks on at("d") depend on this.
std::set<std::string> listing(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Any name containing ".part" counts as a temporary file, so the files a test creates itself must
// not contain it. The signal tests poll this from the parent while a child writes.
bool hasTemporary(const std::string& dir)
{
    for (const std::string& name : listing(dir))
        if (name.find(".part") != std::string::npos)
            return true;
    return false;
}

std::string text(const std::string& path)
{
    std::vector<unsigned char> bytes = readAllBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// The unnamed stream is destroyed at the end of its statement, so the content is flushed and
// closed before the mode changes. The separate chmod gives exactly the mode asked for, whatever
// the umask, and lets a file without write permission be filled first.
void makeFile(const std::string& path, const std::string& content, mode_t mode)
{
    std::ofstream(path) << content;
    chmod(path.c_str(), mode);
}

// Reads one step of a link as stored, without resolving it. readlink adds no terminating zero, so
// the string is built from the returned length. The text in parentheses makes a replaced link show
// up in the failure message.
std::string linkTarget(const std::string& path)
{
    char buffer[4096];
    ssize_t got = readlink(path.c_str(), buffer, sizeof(buffer));
    return got < 0 ? "(not a link)" : std::string(buffer, size_t(got));
}

// stat follows links, so a link reports the mode of what it leads to. The result holds the type
// bits as well as the permissions; 0 means the path is missing or its link dangles.
mode_t modeOf(const std::string& path)
{
    struct stat s;
    return stat(path.c_str(), &s) == 0 ? s.st_mode : 0;
}

// umask can only be read by setting it, so it is cleared and put straight back. No other thread
// may create files in between. A mask of 022 gives 0644.
mode_t defaultMode()
{
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

struct Written {
    bool ok;
    std::string out;
    std::string err;
};

// Runs one write with both output streams captured, so a test can compare the exact messages. Each
// capture has to be collected before the next one starts, which is why both are read even when the
// write fails.
Written writeText(const std::string& path, const std::string& content, bool gzip = false)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool ok = writeFileAtomically(path, {{content.data(), content.size()}}, gzip);
    std::string out = testing::internal::GetCapturedStdout();
    return {ok, out, testing::internal::GetCapturedStderr()};
}

// Gives each test its own temporary folder. The members are public because the set-up functions in
// the case tables reach them through an OutputFiles reference, which protected access would not
// allow from a derived test class.
class OutputFiles : public testing::Test {
public:
    void SetUp() override { dir = makeTempDir(); }
    void TearDown() override { removeTree(dir); }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    std::string dir;
};

// Each kind of target that is replaced whole: where the bytes land, the mode
// they carry, the links that stay, and that nothing else appears.
TEST_F(OutputFiles, ReplacedTargetsKeepLinksAndPermissions)
{
    struct Case {
        const char* what;
        std::function<void(OutputFiles&)> setUp;
        const char* written;  // the name given to the writer
        const char* landed;   // where the content must be
        mode_t mode;          // 0: the default for new files
        std::vector<std::pair<std::string, std::string>> links;  // links that must stay as they were
        std::set<std::string> names;                             // the folder afterwards
    };
    const std::vector<Case> cases = {
        {"new name", [](OutputFiles&) {}, "out", "out", 0, {}, {"out"}},
        {"regular file 0640", [](OutputFiles& f) { makeFile(f.at("out"), "old contents", 0640); }, "out", "out", 0640,
         {}, {"out"}},
        {"relative symlink",
         [](OutputFiles& f) {
             // Modes such as 0600 and 0604 differ from what a common umask gives a new file, so a
             // writer that dropped the old mode would be noticed.
             makeFile(f.at("real"), "old", 0600);
             symlink("real", f.at("link").c_str());
         },
         "link", "real", 0600, {{"link", "real"}}, {"link", "real"}},
        {"chain of links into a folder",
         [](OutputFiles& f) {
             mkdir(f.at("sub").c_str(), 0755);
             makeFile(f.at("sub/real"), "old", 0604);
             // A relative link is resolved from the folder that holds it: a leads to sub/b, and
             // "real" there means sub/real. Resolving it from the top folder would create a stray
             // "real", which the expected names {a, sub} rule out.
             symlink("real", f.at("sub/b").c_str());
             symlink("sub/b", f.at("a").c_str());
         },
         "a", "sub/real", 0604, {{"a", "sub/b"}, {"sub/b", "real"}}, {"a", "sub"}},
        {"absolute link",
         [](OutputFiles& f) {
             makeFile(f.at("real"), "old", 0640);
             symlink(f.at("real").c_str(), f.at("link").c_str());
         },
         "link", "real", 0640, {{"link", at("real")}}, {"link", "real"}},
        {"dangling link creates its target",
         [](OutputFiles& f) { symlink("absent", f.at("link").c_str()); }, "link", "absent", 0, {{"link", "absent"}},
         {"link", "absent"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The folder is rebuilt under the same path for each case. The path must not change,
        // because the table already holds at("real") as the expected text of the absolute link.
        removeTree(dir);
        mkdir(dir.c_str(), 0700);
        c.setUp(*this);
        const std::string content = std::string("new contents of ") + c.what;
        Written w = writeText(at(c.written), content);
        EXPECT_TRUE(w.ok) << w.out;
        EXPECT_EQ(text(at(c.landed)), content);
        // The 07777 mask drops the file type bits and keeps the permissions with the set-id and
        // sticky bits. A case mode of 0 selects the default, for example 0644 under a mask of 022.
        EXPECT_EQ(modeOf(at(c.landed)) & 07777, c.mode ? c.mode : defaultMode());
        EXPECT_TRUE(S_ISREG(modeOf(at(c.landed))));
        for (const auto& link : c.links)
            EXPECT_EQ(linkTarget(at(link.first)), link.second) << link.first;
        EXPECT_EQ(listing(dir), c.names);
    }
}

// Targets that cannot be replaced: refused with the file named, the folder as it was.
TEST_F(OutputFiles, RefusedTargetsAreNamedAndLeaveNothing)
{
    struct Case {
        const char* what;
        std::function<void(OutputFiles&)> setUp;
        const char* written;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"directory", [](OutputFiles& f) { mkdir(f.at("d").c_str(), 0755); }, "d", "Is a directory"},
        {"link to a directory",
         [](OutputFiles& f) {
             mkdir(f.at("d").c_str(), 0755);
             symlink("d", f.at("link").c_str());
         },
         "link", "Is a directory"},
        {"missing folder", [](OutputFiles&) {}, "missing/out", "No such file or directory"},
        {"dangling link into a missing folder", [](OutputFiles& f) { symlink("missing/x", f.at("link").c_str()); },
         "link", "No such file or directory"},
        {"loop of links",
         [](OutputFiles& f) {
             symlink("b", f.at("a").c_str());
             symlink("a", f.at("b").c_str());
         },
         "a", "Too many levels of symbolic links"},
        {"file used as a folder", [](OutputFiles& f) { makeFile(f.at("plain"), "x", 0644); }, "plain/out",
         "Not a directory"},
    };
    for (const Case& c : cases)
        for (bool gzip : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (gzip ? " (gzip)" : ""));
            removeTree(dir);
            mkdir(dir.c_str(), 0700);
            c.setUp(*this);
            // Taken after the case's own set-up, so its links and folders belong to the expected
            // state and only what the write adds or removes makes a difference.
            const std::set<std::string> before = listing(dir);
            const std::string path = at(c.written);
            Written w = writeText(path, "content", gzip);
            EXPECT_FALSE(w.ok);
            // The compressed writer's fixed message for an unopened file names it on standard error.
            const std::string named = "File error. Could not write file " + path + ": " + c.reason + ".\n";
            // The short message is accepted only from a compressed write that also gave path and
            // reason on standard error. A plain write that printed it fails here, because gzip is
            // false.
            if (w.out == "File error. Could not write file.\n")
                EXPECT_TRUE(gzip && w.err == path + ": " + c.reason + "\n") << w.err;
            else
                EXPECT_EQ(w.out, named);
            EXPECT_EQ(listing(dir), before);
            // The listing above covers the top level only, so a temporary file left inside the
            // target folder needs its own check. In cases without a folder "d" the listing is
            // empty as well.
            EXPECT_EQ(listing(at("d")), std::set<std::string>());
        }
}

// Runs body in a child process and returns its exit status (-1 if it did not exit).
int inChild(const std::function<int()>& body)
{
    // Flushing first keeps text still buffered in the parent from being copied into the child,
    // where the body's own fflush would print it again. The child leaves through _exit, so it runs
    // neither the test framework's remaining code nor the exit handlers.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child reports through its exit status: 0 for a refused write, 1 for a write that succeeded,
// 2 if it could not change user. Its standard output goes to the report file, where the parent
// reads the message.
TEST_F(OutputFiles, UnwritableFolderIsNamed)
{
    // Root passes permission checks: the write is tried as nobody.
    chmod(dir.c_str(), 0755);
    // Mode 0555 lets any user enter the folder but not create files in it. With the parent at 0755
    // the path can be followed down to here, so the refusal comes from this folder.
    mkdir(at("locked").c_str(), 0555);
    const std::string path = at("locked/out.dat"), report = at("report");
    int status = inChild([&] {
        // Opened before the change of user, since the unprivileged user could not create a file in
        // the test's folder. The descriptor stays usable afterwards.
        int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        // The group has to change first: once setuid has given up root, setgid would be refused.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            return 2;
        std::string content = "x";
        bool ok = writeFileAtomically(path, {{content.data(), content.size()}}, false);
        // _exit does not flush stdio, so without this the message would never reach the report.
        fflush(stdout);
        return ok ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text(report), "File error. Could not write file " + path + ": Permission denied.\n");
    EXPECT_EQ(listing(at("locked")), std::set<std::string>());
}

// FIFOs, devices and links to them take the bytes directly and stay what they are.
TEST_F(OutputFiles, SpecialFilesAreWrittenInPlace)
{
    // A device node of our own where allowed; the system's otherwise.
    auto device = [&](const char* name, int minor) {
        // Major 1 with minor 3 is the Linux null device, and with minor 7 the full device, where
        // every write fails with "No space left on device". The path returned may lie inside or
        // outside the test folder, which the final listing takes into account.
        std::string path = at(name);
        if (geteuid() == 0 && mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) {
            int fd = open(path.c_str(), O_WRONLY);  // a folder mounted nodev refuses to open it
            if (fd >= 0) {
                close(fd);
                return path;
            }
            unlink(path.c_str());
        }
        return std::string(minor == 3 ? "/dev/null" : "/dev/full");
    };
    const std::string null = device("null", 3), full = device("full", 7);
    // Larger than the usual 64 KiB a Linux pipe holds, so a FIFO write cannot finish unless the
    // reader drains it at the same time.
    const std::string content(300000, 'v');
    Written w = writeText(null, content);
    EXPECT_TRUE(w.ok) << w.out;
    EXPECT_TRUE(S_ISCHR(modeOf(null)));
    w = writeText(full, content);
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.out, "File error. Could not write file " + full + ": No space left on device.\n");
    EXPECT_TRUE(S_ISCHR(modeOf(full)));

    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    symlink("fifo", at("fifo-link").c_str());
    for (const char* name : {"fifo", "fifo-link"})
        for (bool gzip : {false, true}) {
            SCOPED_TRACE(std::string(name) + (gzip ? " (gzip)" : ""));
            std::string received;
            // Opening a FIFO blocks until the other end is opened too, so the reader needs its own
            // thread. It reads until the writer closes its end, and received may be used only
            // after the join.
            std::thread reader([&] {
                std::ifstream in(at("fifo"), std::ios::binary);
                received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            });
            w = writeText(at(name), content, gzip);
            reader.join();
            EXPECT_TRUE(w.ok) << w.out;
            if (gzip) {
                // The compressed bytes go through a file because readAllBytes inflates from a
                // path. That file is removed again so that it does not appear in the final
                // listing.
                std::ofstream(at("received.gz"), std::ios::binary) << received;
                std::vector<unsigned char> plain = readAllBytes(at("received.gz"), true);
                received.assign(plain.begin(), plain.end());
                unlink(at("received.gz").c_str());
            }
            EXPECT_EQ(received, content);
            EXPECT_TRUE(S_ISFIFO(modeOf(at("fifo"))));
            EXPECT_EQ(linkTarget(at("fifo-link")), "fifo");
        }
    std::set<std::string> expected = {"fifo", "fifo-link"};
    // Only nodes created in the test folder are expected in its listing; the system's own devices
    // lie elsewhere. The prefix and the slash are cut off, so dir + "/null" becomes "null".
    for (const std::string& node : {null, full})
        if (node.compare(0, dir.size(), dir) == 0)
            expected.insert(node.substr(dir.size() + 1));
    EXPECT_EQ(listing(dir), expected);
}

// Two processes of two threads each replace one file again and again; every
// read in between sees one writer's whole content, never a mix or a part.
// The whole gzip file inflated as one member (the trailer's CRC and length
// checked); false if it is not exactly one member.
bool inflateOneMember(const std::vector<unsigned char>& file, std::vector<unsigned char>& out)
{
    z_stream stream;
    // Zeroed allocator fields make zlib use its default allocation functions, so this must come
    // before inflateInit2.
    memset(&stream, 0, sizeof(stream));
    // Window bits of 15 plus 16 accept a gzip wrapper only; a raw or zlib stream is an error.
    if (inflateInit2(&stream, 16 + 15) != Z_OK)
        return false;
    stream.next_in = const_cast<unsigned char*>(file.data());
    stream.avail_in = uInt(file.size());
    out.clear();
    int status = Z_OK;
    unsigned char chunk[1 << 16];
    // Each round offers an empty 64 KiB chunk and appends only the part that was filled. A
    // truncated file ends the loop too: with no input left and no progress possible, inflate
    // returns Z_BUF_ERROR rather than Z_OK.
    while (status == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        status = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - stream.avail_out));
    }
    // inflate stops after the first trailer, so input left over at that point means a second
    // member or stray bytes.
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole;
}

// Block compression: around the block size, with a block and its dictionary
// across the parts, and with repeats that reach back into the block before.
TEST_F(OutputFiles, BlocksMakeOneGzipMemberOfTheBytesWhateverTheWorkers)
{
    const size_t mib = size_t(1) << 20;
    std::vector<unsigned char> data(3 * mib + mib / 2);
    unsigned state = 7;
    for (size_t x = 0; x < data.size(); x++) {
        // Stretches of 45000 bytes alternate between a pattern that repeats every 251 bytes and
        // pseudo-random bytes. The top byte of the state is used because the low bits of such a
        // generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        data[x] = x % 90000 < 45000 ? static_cast<unsigned char>(x % 251) : static_cast<unsigned char>(state >> 24);
    }
    const unsigned char header[352] = {1, 2, 3};
    // The 352 header bytes count towards the total: mib - 353 gives one byte less than 1 MiB, mib
    // - 352 exactly 1 MiB, and mib - 351 one byte more. Size 0 leaves an empty second part.
    for (size_t size : {size_t(0), mib - 353, mib - 352, mib - 351, 2 * mib + 9, data.size()}) {
        std::vector<unsigned char> expected(header, header + sizeof(header));
        expected.insert(expected.end(), data.begin(), data.begin() + long(size));
        std::vector<unsigned char> first;
        for (int workers : {1, 2, 7}) {
            setWorkerCount(workers);
            const std::string path = at("field.nii.gz");
            testing::internal::CaptureStdout();
            const bool ok = writeFileAtomically(path, {{header, sizeof(header)}, {data.data(), size}},
                                                Compression::blocks);
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << size;
            const std::vector<unsigned char> file = readAllBytes(path);
            std::vector<unsigned char> inflated;
            ASSERT_TRUE(inflateOneMember(file, inflated)) << size << " workers " << workers;
            ASSERT_TRUE(inflated == expected) << size << " workers " << workers;
            // The one-worker file becomes the reference for this size, and the files from 2 and 7
            // workers must match it byte for byte, not just inflate to the same data.
            if (first.empty())
                first = file;
            EXPECT_TRUE(file == first) << size << " workers " << workers;
        }
        setWorkerCount(0);
    }
    EXPECT_FALSE(hasTemporary(dir));
}

TEST_F(OutputFiles, ConcurrentWritersEachLeaveACompleteFile)
{
    const std::string path = at("out");
    // Letter and length both depend on the writer: writer 0 has 200000 times 'A', writer 3 has
    // 203000 times 'D'. A mixture or a shortened file therefore matches none of the four.
    auto content = [](int writer) { return std::string(size_t(200000 + 1000 * writer), char('A' + writer)); };
    std::set<std::string> complete;
    for (int w = 0; w < 4; w++)
        complete.insert(content(w));
    // The target exists before the writers start, so even the earliest read finds a complete file.
    writeText(path, content(0));
    std::vector<pid_t> children;
    for (int process = 0; process < 2; process++) {
        pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            std::vector<std::thread> threads;
            for (int t = 0; t < 2; t++)
                threads.emplace_back([&, t] {
                    // The process and thread numbers combine to writers 0 to 3, one for each entry
                    // in complete.
                    std::string mine = content(2 * process + t);
                    for (int round = 0; round < 40; round++)
                        ok = writeFileAtomically(path, {{mine.data(), mine.size()}}, false) && ok;
                });
            for (std::thread& t : threads)
                t.join();
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    int reads = 0, broken = 0;
    for (;;) {
        // waitpid returns 0 only while a child is still running. One that was already collected
        // gives an error, not 0, so it counts as finished in later rounds. Reading goes on until
        // both are done.
        bool running = false;
        for (pid_t pid : children)
            running = running || waitpid(pid, nullptr, WNOHANG) == 0;
        if (!running)
            break;
        broken += complete.count(text(path)) == 0;
        reads++;
    }
    EXPECT_EQ(broken, 0) << "of " << reads << " reads";
    EXPECT_EQ(complete.count(text(path)), 1u);
    EXPECT_EQ(listing(dir), std::set<std::string>({"out"}));
}

// A signal while the file is being written: the temporary file goes, the
// status is 128 + the signal, and an ignored signal lets the write finish.
TEST_F(OutputFiles, SignalDuringTheWriteRemovesTheTemporaryFile)
{
    struct Case {
        int signal;
        bool ignored;
        int status;
    };
    // The expected codes are 128 + 15 = 143, 128 + 2 = 130 and 128 + 1 = 129. SIGHUP appears a
    // second time as ignored, where the write has to finish with status 0.
    for (const Case c : {Case{SIGTERM, false, 143}, Case{SIGINT, false, 130}, Case{SIGHUP, false, 129},
                         Case{SIGHUP, true, 0}}) {
        SCOPED_TRACE(std::to_string(c.signal) + (c.ignored ? " ignored" : ""));
        removeTree(dir);
        mkdir(dir.c_str(), 0700);
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            // Set before the write, so the writer finds the signal already ignored and has to
            // leave it that way.
            if (c.ignored)
                signal(c.signal, SIG_IGN);
            // Incompressible bytes keep the compressor busy for a while.
            std::vector<uint64_t> noise(size_t(48) << 17);
            // The xorshift state must not be zero, since zero would only ever produce zero. The
            // buffer has 48 * 2^17 words of 8 bytes, which is 48 MiB.
            uint64_t x = 88172645463325252ull;
            for (uint64_t& v : noise) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                v = x;
            }
            bool ok = writeFileAtomically(dir + "/out.nii.gz", {{noise.data(), noise.size() * 8}}, true);
            _exit(ok ? 0 : 1);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The signal is sent only once the temporary file is visible, so it arrives after the
        // write has begun. The deadline keeps a child that never creates one from hanging the
        // test.
        while (!hasTemporary(dir) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_TRUE(hasTemporary(dir));
        kill(pid, c.signal);
        int status = 0;
        waitpid(pid, &status, 0);
        // The process has to exit by itself with the code; being killed by the signal would fail
        // here, although a shell reports both as 143.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(listing(dir), c.ignored ? std::set<std::string>{"out.nii.gz"} : std::set<std::string>{});
    }
}

// The real programs on one small synthetic pair.
class OutputPrograms : public testing::Test {
protected:
    // Runs once for all tests of the class, which share the folder. Tests must not change the
    // generated pair or c.dat, and put their own files in subfolders.
    static void SetUpTestSuite()
    {
        dir = makeTempDir();
        RunResult r = runCommand(std::string(VORLITHSYNTH_EXE) + " -P " + dir + "/p -C 1");
        ASSERT_EQ(r.status, 0) << r.out;
        // Zero displacements on a 4 x 4 x 4 grid of points (the pair is 125x107x151).
        std::vector<float> records;
        for (int k = 0; k < 4; k++)
            for (int j = 0; j < 4; j++)
                for (int i = 0; i < 4; i++) {
                    // The points reach 100, 100 and 130 on the three axes, which keeps them inside
                    // the volume.
                    const float p[3] = {float(10 + 30 * i), float(10 + 30 * j), float(10 + 40 * k)};
                    // A record is six floats: a grid point, then the same point moved by 1.5 on
                    // the first axis and -1 on the third. The first one is 10, 10, 10, 11.5, 10,
                    // 9.
                    records.insert(records.end(), {p[0], p[1], p[2], p[0] + 1.5f, p[1], p[2] - 1.0f});
                }
        std::ofstream(dir + "/c.dat", std::ios::binary)
            .write(reinterpret_cast<const char*>(records.data()), std::streamsize(records.size() * sizeof(float)));
    }
    static void TearDownTestSuite() { removeTree(dir); }
    static std::string dir;
};
std::string OutputPrograms::dir;

TEST_F(OutputPrograms, TerminatedWarpLeavesNoTemporaryFile)
{
    const std::string out = dir + "/interrupted";
    mkdir(out.c_str(), 0755);
    const std::string moving = dir + "/p_moving.nii.gz", correspondences = dir + "/c.dat";
    const std::string warped = out + "/w.nii.gz", field = out + "/f.nii.gz";
    fflush(stdout);
    pid_t pid = fork();
    // execl replaces the child directly, with no shell in between, so the signal sent to pid
    // reaches the program itself. Status 127 appears only if the program could not be started.
    if (pid == 0) {
        int sink = open("/dev/null", O_WRONLY);
        dup2(sink, 1);
        execl(VORLITHWARP_EXE, VORLITHWARP_EXE, "-M", moving.c_str(), "-O", correspondences.c_str(), "-W",
              warped.c_str(), "-D", field.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The folder is checked before waitpid, so once the temporary file is seen the loop stops
    // without collecting the child, and pid remains valid for kill. A child that ends early stops
    // the wait as well.
    while (!hasTemporary(out) && std::chrono::steady_clock::now() < deadline &&
           waitpid(pid, nullptr, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    ASSERT_TRUE(hasTemporary(out)) << "the run ended before it wrote";
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 143);
    // Only temporary files are ruled out here, not every file, because one of the two outputs may
    // already have been completed when the signal came.
    EXPECT_FALSE(hasTemporary(out));
}

// Every input is read before an output is written, so an output may replace
// an input; where a program reads an input later, it refuses the name.
TEST_F(OutputPrograms, OutputNamingAnInput)
{
    const std::string separate = dir + "/separate", same = dir + "/same";
    mkdir(separate.c_str(), 0755);
    mkdir(same.c_str(), 0755);
    // The run that overwrites its input works on a copy, so the pair shared by the class stays
    // intact.
    RunResult r = runCommand("cp " + dir + "/p_moving.nii.gz " + same + "/m.nii.gz");
    ASSERT_EQ(r.status, 0);
    const std::string warp = std::string(VORLITHWARP_EXE) + " -O " + dir + "/c.dat";
    // This run writes to names of its own and gives the reference for the next one, which differs
    // only in replacing its moving volume.
    r = runCommand(warp + " -M " + dir + "/p_moving.nii.gz -W " + separate + "/w.nii.gz -D " + separate + "/f.nii.gz");
    ASSERT_EQ(r.status, 0) << r.out;
    r = runCommand(warp + " -M " + same + "/m.nii.gz -W " + same + "/m.nii.gz -D " + same + "/f.nii.gz");
    ASSERT_EQ(r.status, 0) << r.out;
    // Both sides are compared after inflating, so the check concerns the volume's content and not
    // the compressed form.
    EXPECT_EQ(readAllBytes(same + "/m.nii.gz", true), readAllBytes(separate + "/w.nii.gz", true));
    // The field carries the moving volume's voxel size, read before -W replaced it.
    EXPECT_EQ(readAllBytes(same + "/f.nii.gz", true), readAllBytes(separate + "/f.nii.gz", true));

    // vorlithprep reads the exhale scan after writing the fixed volume.
    const std::string raw = dir + "/raw", scan = raw + "/copd1_eBHCT.img";
    mkdir(raw.c_str(), 0755);
    r = runCommand(std::string(VORLITHSYNTH_EXE) + " -f " + raw + " -C 1");
    ASSERT_EQ(r.status, 0) << r.out;
    // Kept to show below that the refused run left the scan byte for byte as it was; the absent
    // m.nii.gz shows that it stopped before writing the other output.
    std::vector<unsigned char> before = readAllBytes(scan);
    r = runCommand(std::string(VORLITHPREP_EXE) + " -f " + raw + " -C 1 -F " + scan + " -M " + raw + "/m.nii.gz");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "The fixed volume " + scan + " would replace the exhale scan " + scan +
                         " before it is read; name another file for -F. Exiting.\n");
    EXPECT_EQ(readAllBytes(scan), before);
    EXPECT_FALSE(listing(raw).count("m.nii.gz"));
}

}  // namespace
