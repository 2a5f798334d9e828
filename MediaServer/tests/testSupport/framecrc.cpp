/*
 * Splits framecrc text into lines, and each line at its commas, to keep the third field as a
 * number.
 */
#include "testSupport/framecrc.h"

#include <sstream>

std::vector<int64_t> framecrcPtsTimes(const std::string& text) {
    std::vector<int64_t> times;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream columns(line);
        for (std::string field; std::getline(columns, field, ',');)
            fields.push_back(field);
        // In "0, 10, 20, 1" fields[2] is " 20"; stoll skips the space.
        if (fields.size() >= 3)
            times.push_back(std::stoll(fields[2]));
    }
    return times;
}
