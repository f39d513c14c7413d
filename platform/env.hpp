#pragma once
// Process environment access. All reads and writes of the process environment
// go through here so they are serialised against each other: getenv/setenv are
// not safe to call from several threads at once.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::env {

// A copy of an environment, ordered by name.
using Environment = std::map<std::string, std::string, std::less<>>;

std::optional<std::string> get(std::string_view name);
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);

// The whole process environment as it is now.
Environment snapshot();

// Changes applied on top of a base environment: a value sets, none removes.
using Overrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A child's environment: `base` with `overrides` applied in order.
Environment child_environment(const Environment& base, const Overrides& overrides = {});

// "NAME=value" entries, the form execve takes.
std::vector<std::string> to_entries(const Environment& env);

}  // namespace platform::env
