// The command-line frame every program shares: the one parser of option
// tables and the one place where a program's error is printed and becomes its
// exit status. An option is an argument starting with '-', named by its second
// character, whose value is the next argument; required options are counted.
#pragma once
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "runtime/fail.h"

struct CliOption {
    char letter;
    // Counted towards the required total (the program's file names and case).
    bool counted;
    // A file or folder name: at most 199 characters, and it has no default, so
    // a counted name that was never given is reported even if the count is met.
    bool isName;
    // What the option is, for messages ("mask of the fixed volume").
    std::string what;
    // Stores the value; may call decimalOption or wholeOption, whose refusals
    // name this option.
    std::function<void(const char* value)> store;
    // For --help: the unit of the value, its default ("" for a required or
    // optional name) and the values accepted.
    std::string unit, byDefault, range;
};

// A long flag without a value, "--name": set runs when it is given.
struct CliFlag {
    std::string name;  // without the leading "--"
    std::string what;  // for --help
    std::function<void()> set;
};

// What --help prints around the options: the program's name, its command
// line and one example.
struct CliHelp {
    std::string program, synopsis, example;
};

// A program's main: main is `return runProgram(argc, argv, run);`. Returns
// what run returns; a ProgramError it throws is printed (reportError) and its
// status returned.
int runProgram(int argc, char** argv, int (*run)(int argc, char** argv));

// Prints error as a program ends with it: its note on standard error, its
// message on standard output, which is then flushed. Returns its status.
int reportError(const ProgramError& error);

// Every program also takes -T N, the number of worker threads (default: the
// CPUs the process may use); results do not depend on it.
// A first argument --help or --version ends the program with status 0 after
// the help (generated from options and help) or the version; otherwise
// throws the usage block (status -1) when argc <= minimumWords or the first
// argument is -h; reports unknown options and goes on; throws status -1 when
// the count of counted options is not required, or a value is missing, too
// long or not a number.
void parseCommandLine(int argc, char** argv, int minimumWords, const std::vector<std::string>& usage,
                      const std::vector<CliOption>& options, int required, const CliHelp& help);
// The same with long flags: an argument "--name" of flags runs its set (and
// --help lists it); other arguments as above.
void parseCommandLine(int argc, char** argv, int minimumWords, const std::vector<std::string>& usage,
                      const std::vector<CliOption>& options, int required, const CliHelp& help,
                      const std::vector<CliFlag>& flags);

// Throws message as a usage error (status -1, a refused value).
[[noreturn]] void refuseOption(const std::string& message);

// Reads "AxB" into pair; prints the invalid-length message for letter when the
// value does not hold two numbers (numbers read before the mismatch stay).
void parseLevelPair(const char* value, int* pair, char letter);

// True when value is one decimal number (the C library's strtod) with nothing
// after it; number is then set.
bool readDecimal(const char* value, double& number);
// True when value is one whole decimal number that fits a long long with
// nothing after it; number is then set.
bool readWhole(const char* value, long long& number);

// Inside a store: the value as a decimal number of at least minimum, or as a
// whole number that fits an int. Anything else is refused with "Invalid value
// V for -X (what): give <expected>." (status -1).
double decimalOption(const char* value, double minimum = -HUGE_VAL);
int wholeOption(const char* value, const std::string& expected = "a whole number");
