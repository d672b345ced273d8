// The shared command-line frame.
#include "cli.h"

#include "runtime/simd.h"
#include "runtime/parallel.h"
#include "runtime/progress.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every program takes its worker count under this letter.
const char workerLetter = 'T';

// Thrown by decimalOption and wholeOption; the parser names the option.
struct NotANumber {
    // Noun phrase that completes the message "give ... .", such as "a decimal number of at least
    // 0", so it carries no full stop of its own.
    std::string expected;
};

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// One line per option, then -T, which every program takes.
std::string helpText(const std::vector<CliOption>& options, const CliHelp& help, const std::vector<CliFlag>& flags)
{
    std::string text = "Usage: " + help.synopsis + "\nOptions:\n";
    // A copy, so that the -T row is added for printing only. Its store is null and must never be
    // called; the parser handles -T itself.
    std::vector<CliOption> all = options;
    all.push_back({workerLetter, false, false, "number of worker threads", nullptr, "",
                   "the CPUs the process may use", "1 to 4096; results do not depend on it"});
    for (const CliOption& option : all) {
        text += std::string("  -") + option.letter + "  " + option.what;
        if (!option.unit.empty())
            text += " (" + option.unit + ")";
        // Being counted outranks a default: such an option is listed as required even if byDefault
        // is filled in.
        text += option.counted ? "; required" : option.byDefault.empty() ? "; optional" : "; default " + option.byDefault;
        if (!option.range.empty())
            text += "; " + option.range;
        text += "\n";
    }
    for (const CliFlag& flag : flags)
        text += "  --" + flag.name + "  " + flag.what + "\n";
    text += "  -h  the short usage block\n  --help, --version  this text, the version\n";
    return text + "Example: " + help.example + "\n";
}

}  // namespace

// Uses fputs rather than printf, so a percent sign in a path or value within the message is
// printed as it stands.
int reportError(const ProgramError& error)
{
    if (!error.note.empty())
        fputs(error.note.c_str(), stderr);
    fputs(error.what(), stdout);
    fflush(stdout);
    return error.status;
}

// Catches ProgramError alone; other exceptions, such as std::bad_alloc, pass through. Help and
// version texts also arrive here as errors, with status 0.
int runProgram(int argc, char** argv, int (*run)(int argc, char** argv))
{
    try {
        return run(argc, argv);
    } catch (const ProgramError& error) {
        return reportError(error);
    }
}

void refuseOption(const std::string& message) { throw ProgramError(message + "\n", -1); }

bool readDecimal(const char* value, double& number)
{
    char* end = nullptr;
    double v = strtod(value, &end);
    // The first test refuses text with no number at all, including an empty value; the second
    // refuses a tail, as in "1.5mm". On refusal number keeps its old value.
    if (end == value || *end != '\0')
        return false;
    number = v;
    return true;
}

bool readWhole(const char* value, long long& number)
{
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would refuse a valid value.
    errno = 0;
    long long v = strtoll(value, &end, 10);
    if (end == value || *end != '\0' || errno == ERANGE)
        return false;
    number = v;
    return true;
}

double decimalOption(const char* value, double minimum)
{
    double v = 0.0;
    if (!readDecimal(value, v))
        throw NotANumber{"a decimal number"};
    // The default minimum, -HUGE_VAL, lets every number through, since none is below it.
    if (v < minimum)
        throw NotANumber{formatted("a decimal number of at least %g", minimum)};
    return v;
}

int wholeOption(const char* value, const std::string& expected)
{
    long long v = 0;
    // The range is tested while the value is still a long long: 3000000000 passes readWhole but
    // would not survive the conversion to int.
    if (!readWhole(value, v) || v < INT_MIN || v > INT_MAX)
        throw NotANumber{expected};
    return int(v);
}

namespace {

// The version and the instruction-set paths this build holds and this
// processor runs.
std::string versionText(const std::string& program)
{
    std::string built, running;
    for (int p = 0; p < simdPathCount; p++) {
        const SimdPath path = SimdPath(p);
#ifdef VORLITH_X86_SIMD
        // Such a build holds every path, whatever the processor, so the built list can be longer
        // than the supported one.
        const bool compiled = true;
#else
        const bool compiled = path == SimdPath::plain;
#endif
        if (compiled)
            built += std::string(built.empty() ? "" : ", ") + simdPathName(path);
        if (simdPathSupported(path))
            running += std::string(running.empty() ? "" : ", ") + simdPathName(path);
    }
    return program + " " + VORLITH_VERSION + "\ninstruction-set paths built: " + built +
           "\nsupported by this processor: " + running + "; in use: " + simdPathName(activeSimdPath()) + "\n";
}

}  // namespace

void parseCommandLine(int argc, char** argv, int minimumWords, const std::vector<std::string>& usage,
                      const std::vector<CliOption>& options, int required, const CliHelp& help)
{
    parseCommandLine(argc, argv, minimumWords, usage, options, required, help, {});
}

void parseCommandLine(int argc, char** argv, int minimumWords, const std::vector<std::string>& usage,
                      const std::vector<CliOption>& options, int required, const CliHelp& help,
                      const std::vector<CliFlag>& flags)
{
    // Ends as a ProgramError does, with status 0: the frame prints it.
    if (argc >= 2 && strcmp(argv[1], "--help") == 0)
        throw ProgramError(helpText(options, help, flags), 0);
    if (argc >= 2 && strcmp(argv[1], "--version") == 0)
        throw ProgramError(versionText(help.program), 0);
    // With minimumWords of at least 1, the first test also guarantees that argv[1] exists before
    // strlen reads it.
    if (argc <= minimumWords || (strlen(argv[1]) >= 2 && argv[1][1] == 'h'))
        throw ProgramError(joined(usage), -1);
    int count = 0;
    // Runs parallel to options. count adds up occurrences, while seen tells which options they
    // were.
    std::vector<bool> seen(options.size(), false);
    for (int a = 1; a < argc; a++) {
        const char* arg = argv[a];
        // Option values are passed over here, because the loop does not step past a value after
        // storing it.
        if (arg[0] != '-')
            continue;
        const CliFlag* flag = nullptr;
        for (const CliFlag& f : flags)
            if (arg[1] == '-' && f.name == arg + 2)
                flag = &f;
        if (flag) {
            flag->set();
            continue;
        }
        size_t found = options.size();
        // Only the second character is compared, so "-Fixed" selects the option F. A lone "-"
        // matches nothing.
        for (size_t k = 0; k < options.size(); k++)
            if (arg[1] != '\0' && options[k].letter == arg[1])
                found = k;
        // The program's own table is searched first, so an option it defines under T would take
        // precedence over the worker count.
        if (found == options.size() && arg[1] == workerLetter) {
            if (a + 1 >= argc)
                refuseOption("Option -T (number of worker threads) needs a value; use -h for help.");
            long long workers = 0;
            if (!readWhole(argv[a + 1], workers) || workers < 1 || workers > 4096)
                refuseOption(std::string("Invalid value ") + argv[a + 1] +
                             " for -T (number of worker threads): give a whole number from 1 to 4096.");
            setWorkerCount(int(workers));
            continue;
        }
        if (found == options.size()) {
            printf("Invalid option: %s use -h for help\n", arg);
            continue;
        }
        const CliOption& option = options[found];
        if (a + 1 >= argc)
            refuseOption(std::string("Option -") + option.letter + " (" + option.what +
                         ") needs a value; use -h for help.");
        const char* value = argv[a + 1];
        if (option.isName && strlen(value) >= 200)
            refuseOption(std::string("The name given to -") + option.letter + " is " + std::to_string(strlen(value)) +
                         " characters long; at most 199 are accepted.");
        try {
            // The store does not know its letter, so its NotANumber is turned into a full message
            // here. A ProgramError from a store passes through unchanged.
            option.store(value);
        } catch (const NotANumber& refused) {
            refuseOption(std::string("Invalid value ") + value + " for -" + option.letter + " (" + option.what +
                         "): give " + refused.expected + ".");
        }
        if (option.counted) {
            count++;
            seen[found] = true;
        }
    }
    // The match must be exact, and repeats count: with four required, giving one twice and
    // omitting another still yields 4 and passes.
    if (count != required)
        throw ProgramError("Missing argmuents (only " + std::to_string(count) + " provided) use -h for help.\n", -1);
    // Catches that repeated-name case by finding the counted name that was never seen.
    for (size_t k = 0; k < options.size(); k++)
        if (options[k].counted && options[k].isName && !seen[k])
            refuseOption(std::string("Missing option -") + options[k].letter + " (" + options[k].what +
                         "): another option was given twice; use -h for help.");
    // Reached only by an accepted command line, so help, version and refusals register no summary.
    // The worker count is announced after the loop, once any -T has been applied.
    summariseRunAtExit(argv[0]);
    announceWorkerCount(help.program.c_str());
}

void parseLevelPair(const char* value, int* pair, char letter)
{
    // sscanf fills the pair from the left: with a pair of 6 and 3, the value "5" leaves 5 and 3,
    // prints the message and lets the program go on.
    if (sscanf(value, "%dx%d", &pair[0], &pair[1]) != 2)
        printf("Invalid length of %c should be 2, e.g. 5x4\n", letter);
}
