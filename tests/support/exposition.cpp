/*
 * Parses counters text into a map from series to value, and looks up one series.
 */
#include "support/exposition.h"

#include <sstream>

exposition_samples parse_exposition(const std::string &text)
{
    exposition_samples values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string series;
        long long value = 0;
        // A line whose second word does not start as an integer is skipped. For a repeated series,
        // the later line wins.
        if (words >> series >> value) values[series] = value;
    }
    return values;
}

long long sample_value(const exposition_samples &samples, const std::string &series)
{
    auto found = samples.find(series);
    return found == samples.end() ? -1 : found->second;
}
