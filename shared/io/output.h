// Output files: how every program puts its bytes on disk, and the removal of
// its temporary files when SIGINT, SIGTERM or SIGHUP ends the run.
#pragma once
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

// Writes the parts, in order, to path; gzip selects compression. A regular
// file (or a new name) is written to a temporary file beside it, unique to
// this process and call, and renamed into place when complete: an existing
// file keeps its permission bits, a new one gets 0666 less the umask. A
// symbolic link (or a chain of them, dangling or not) is followed and its
// final target replaced that way; the link stays. A device, FIFO or socket is
// written directly. A directory is refused. A failure is reported naming the
// file and returns false; it leaves no temporary file and an existing target
// as it was (a special file may have received part of the bytes).
// The first call installs the handlers that, on SIGINT, SIGTERM or SIGHUP,
// remove the temporary files being written and end the program with status
// 128 + the signal number (signals the process ignores stay ignored).
bool writeFileAtomically(const std::string& path, const std::vector<std::pair<const void*, size_t>>& parts,
                         bool gzip);

// none: the bytes as they are; gzip: zlib's gzip writer at its default
// level; blocks: one gzip member at zlib's fastest level, deflated in blocks
// on the worker team (for large outputs of floats, which the default level
// shrinks little more), the same bytes for any number of workers.
enum class Compression { none, gzip, blocks };
bool writeFileAtomically(const std::string& path, const std::vector<std::pair<const void*, size_t>>& parts,
                         Compression compression);

// True when both names lead, after links, to one existing file.
bool sameFile(const std::string& a, const std::string& b);

// Start-up checks a program makes before its long work, by the rules above;
// each throws ProgramError (status 1) naming the file, the option letter and
// what it is ("output correspondence file"). requireWritableOutput refuses a
// directory, a folder (of the name, or of a link's final target) that does
// not exist or cannot be written, and a special file that cannot be written.
// requireReadableInput refuses a file that cannot be opened for reading, and
// a directory. A device, FIFO or socket passes both when it can be opened as
// the run would; nothing is created, changed or read.
void requireWritableOutput(const std::string& path, char letter, const std::string& what);
void requireReadableInput(const std::string& path, char letter, const std::string& what);
