// The command-line pattern every program shares: an option is an argument
// starting with '-', named by its second character, whose value is the next
// argument; required options are counted.
#pragma once
#include <functional>
#include <string>
#include <vector>

struct CliOption {
    char letter;
    // Counted towards the required total (the program's file names and case).
    bool counted;
    // A file or folder name: at most 199 characters, and it has no default, so
    // a counted name that was never given is reported even if the count is met.
    bool isName;
    // What the option is, for messages ("mask of the fixed volume").
    std::string what;
    std::function<void(const char* value)> store;
};

// Every program also takes -T N, the number of worker threads (default: all
// hardware threads); results do not depend on it.
// Prints usage and exits 255 when argc <= minimumWords or the first argument
// is -h; reports unknown options and goes on; exits 255 when the count of
// counted options is not required, or a value is missing or too long.
void parseCommandLine(int argc, char** argv, int minimumWords, const std::vector<std::string>& usage,
                      const std::vector<CliOption>& options, int required);

// Ends the program with status 255 after printing message (a refused value).
[[noreturn]] void refuseOption(const std::string& message);

// Reads "AxB" into pair; prints the invalid-length message for letter when the
// value does not hold two numbers (numbers read before the mismatch stay).
void parseLevelPair(const char* value, int* pair, char letter);
