#pragma once
// Named options of the upscale command: "--name value", anywhere in the list.
#include <cstdint>
#include <string>
#include <vector>

// The element after the first occurrence of name; "Missing <name>." (status 2) when there is none.
std::string option(const std::vector<std::string>& arguments, const std::string& name);

// The option read as a base-10 whole number of at least 1 that fits 64 bits;
// "<name> must be a positive whole number." (status 2) otherwise.
std::int64_t positive(const std::vector<std::string>& arguments, const std::string& name);
