// The shared command-line helper.
#include "cli.h"
#include "runtime/fail.h"
#include "runtime/parallel.h"
#include "runtime/progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Every program takes its worker count under this letter.
const char workerLetter = 'T';
}  // namespace

void refuseOption(const std::string& message)
{
    printf("%s\n", message.c_str());
    endProgram(-1);
}

void parseCommandLine(int argc, char** argv, int minimumWords, const std::vector<std::string>& usage,
                      const std::vector<CliOption>& options, int required)
{
    if (argc <= minimumWords || (strlen(argv[1]) >= 2 && argv[1][1] == 'h')) {
        for (const std::string& line : usage)
            printf("%s\n", line.c_str());
        endProgram(-1);
    }
    int count = 0;
    std::vector<bool> seen(options.size(), false);
    for (int a = 1; a < argc; a++) {
        const char* arg = argv[a];
        if (arg[0] != '-')
            continue;
        size_t found = options.size();
        for (size_t k = 0; k < options.size(); k++)
            if (arg[1] != '\0' && options[k].letter == arg[1])
                found = k;
        if (found == options.size() && arg[1] == workerLetter) {
            if (a + 1 >= argc)
                refuseOption("Option -T (number of worker threads) needs a value; use -h for help.");
            char* end = nullptr;
            long workers = strtol(argv[a + 1], &end, 10);
            if (end == argv[a + 1] || *end != '\0' || workers < 1 || workers > 4096)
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
        option.store(value);
        if (option.counted) {
            count++;
            seen[found] = true;
        }
    }
    if (count != required) {
        printf("Missing argmuents (only %d provided) use -h for help.\n", count);
        endProgram(-1);
    }
    for (size_t k = 0; k < options.size(); k++)
        if (options[k].counted && options[k].isName && !seen[k])
            refuseOption(std::string("Missing option -") + options[k].letter + " (" + options[k].what +
                         "): another option was given twice; use -h for help.");
    summariseRunAtExit(argv[0]);
    announceWorkerCount();
}

void parseLevelPair(const char* value, int* pair, char letter)
{
    if (sscanf(value, "%dx%d", &pair[0], &pair[1]) != 2)
        printf("Invalid length of %c should be 2, e.g. 5x4\n", letter);
}
