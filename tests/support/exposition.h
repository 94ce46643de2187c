// Reading a counters file in the text exposition format (as Prometheus scrapes it).
#pragma once

#include <map>
#include <string>

// "name{labels}" (or "name") -> value, for every sample line; comment lines are skipped.
using exposition_samples = std::map<std::string, long long>;
exposition_samples parse_exposition(const std::string &text);

// The value of one series; -1 when it is absent.
long long sample_value(const exposition_samples &samples, const std::string &series);
