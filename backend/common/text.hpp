#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrin {

// Strips ASCII white space from both ends.
std::string_view trim(std::string_view text);

std::string to_lower_ascii(std::string_view text);

bool iequals_ascii(std::string_view a, std::string_view b);

// The value of an environment variable; nullopt when unset.
std::optional<std::string> env_value(const char* name);

// A whole number of milliseconds from an environment variable, trimmed;
// nullopt when unset, empty, not a number or outside [min, max].
std::optional<long long> env_milliseconds(const char* name, long long min, long long max);

}  // namespace veltrin
