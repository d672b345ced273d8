// How a routine reports input it cannot go on with: it throws ProgramError,
// and only a program's frame (runProgram in cli/cli.h) prints the message and
// ends with the status, so tests and fuzzers can call any routine again.
// --help and --version end the same way, with status 0.
#pragma once
#include <stdexcept>
#include <string>

struct ProgramError : std::runtime_error {
    // what() is the exact text for standard output, newline included; note,
    // when not empty, is a line for standard error printed before it.
    ProgramError(const std::string& message, int status, const std::string& note = "");
    int status;  // the program's exit status (1 for bad input, -1 for a usage error, 0 for help)
    std::string note;
};

// printf's formatting into a string, for the messages above.
std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
