// The per-landmark error file reader shared by vorlithview and vorlitherrors.
#include "errorfile.h"

#include <cctype>
#include <cstdlib>
#include <fstream>

namespace {

bool onlySpace(const char* p)
{
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
        p++;
    return *p == '\0';
}

}  // namespace

bool readLandmarkErrors(const std::string& path, LandmarkErrors& errors, std::string& problem)
{
    errors = LandmarkErrors();
    std::ifstream file(path);
    if (!file) {
        problem = "cannot be read";
        return false;
    }
    std::string line;
    int lineNumber = 0;
    while (std::getline(file, line)) {
        lineNumber++;
        if (onlySpace(line.c_str()))
            continue;
        char* end = nullptr;
        const long index = strtol(line.c_str(), &end, 10);
        const bool indexRead = end != line.c_str() && *end == ',';
        // Only the file's very first line can be a header, even if that line is blank.
        if (!indexRead && lineNumber == 1)
            continue;  // the header
        // A row read its index up to a comma, so the last field follows one.
        const char* field = indexRead ? line.c_str() + line.rfind(',') + 1 : line.c_str();
        // "3,10.5,1.25" yields index 3 and error 1.25.
        const float value = indexRead ? strtof(field, &end) : 0.0f;
        if (!indexRead || end == field || !onlySpace(end) || index < 1 || index > 1000000) {
            problem = "line " + std::to_string(lineNumber) + " is not a row index,...,error_mm";
            return false;
        }
        errors.index.push_back(int(index));
        errors.error.push_back(value);
    }
    if (errors.index.empty()) {
        problem = "holds no rows";
        return false;
    }
    return true;
}
