#include "platform/env.hpp"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace platform::env {
namespace {

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

void check_name(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("invalid environment variable name: " + std::string(name));
  }
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  std::string key(name);
  std::lock_guard lock(env_mutex());
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set(std::string_view name, std::string_view value) {
  check_name(name);
  if (value.find('\0') != std::string_view::npos) {
    throw std::invalid_argument("environment value contains a NUL byte: " + std::string(name));
  }
  std::string key(name), val(value);
  std::lock_guard lock(env_mutex());
  if (::setenv(key.c_str(), val.c_str(), 1) != 0) {
    throw std::runtime_error("cannot set environment variable " + key);
  }
}

void unset(std::string_view name) {
  check_name(name);
  std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

Environment snapshot() {
  Environment out;
  std::lock_guard lock(env_mutex());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // The first definition wins, as getenv would see it.
    out.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return out;
}

Environment child_environment(const Environment& base, const Overrides& overrides) {
  Environment out = base;
  for (const auto& [name, value] : overrides) {
    check_name(name);
    if (value) {
      out.insert_or_assign(name, *value);
    } else {
      out.erase(name);
    }
  }
  return out;
}

std::vector<std::string> to_entries(const Environment& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace platform::env
