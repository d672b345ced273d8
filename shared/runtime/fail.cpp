// The error a routine throws when the program cannot go on.
#include "fail.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

// Carries a message, an exit status and an optional note in one exception, and builds such
// messages from printf formats.
ProgramError::ProgramError(const std::string& message, int status, const std::string& note)
    : std::runtime_error(message), status(status), note(note)
{
}

std::string formatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(size_t(length > 0 ? length : 0) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    return std::string(text.data(), text.size() - 1);
}
