#pragma once
// The ground of the configuration module: where its load-time settings come
// from and how each group of settings is computed once.
//
// Settings that the bridge fixes when it starts are computed from a
// LoadContext: a copy of the environment and the folders that lookups search.
// In a running bridge that is the process environment, taken the first time
// any setting is asked for. Tests install a context of their own with
// ScopedLoadContext; every group of settings is then computed anew from it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"

namespace vardeko::config {

struct LoadContext {
  platform::env::Environment env{};
  // The user's home folder ($HOME, else the account's entry).
  std::filesystem::path home{};
  // Prefix of the well-known absolute folders that lookups search
  // ("/opt/homebrew/bin" is looked for as system_root / "opt/homebrew/bin").
  std::filesystem::path system_root{"/"};

  std::optional<std::string> get(std::string_view name) const;
  // `path` (absolute) seen under system_root.
  std::filesystem::path system_path(const std::filesystem::path& path) const;
};

// The context of this process: its environment now, its home folder.
LoadContext context_from_process();

// The context that load-time settings are computed from.
const LoadContext& load_context();
std::uint64_t load_generation();

// Installs `context` for the life of this object (tests): every group of
// load-time settings is computed anew from it, and again from the previous
// context afterwards. Not meant to be used while other threads read settings.
class ScopedLoadContext {
 public:
  explicit ScopedLoadContext(LoadContext context);
  ~ScopedLoadContext();
  ScopedLoadContext(const ScopedLoadContext&) = delete;
  ScopedLoadContext& operator=(const ScopedLoadContext&) = delete;

 private:
  const LoadContext* previous_;
};

// One group of load-time settings, computed by `Make` once per context.
// Values of a replaced context are kept alive, so references stay valid.
template <typename T, T (*Make)(const LoadContext&)>
const T& loaded() {
  static std::mutex mutex;
  static std::atomic<const T*> value{nullptr};
  static std::atomic<std::uint64_t> generation{~std::uint64_t{0}};
  std::uint64_t current = load_generation();
  if (generation.load(std::memory_order_acquire) != current) {
    std::lock_guard lock(mutex);
    if (generation.load(std::memory_order_relaxed) != current) {
      value.store(new T(Make(load_context())), std::memory_order_release);
      generation.store(current, std::memory_order_release);
    }
  }
  return *value.load(std::memory_order_acquire);
}

// --- Environment readers used while settings are computed ---------------------

// The variable as a positive whole number, else `default_value`. Accepts blanks
// around it, a sign, leading zeros and single underscores between digits.
long long _env_int(const LoadContext& context, std::string_view name, long long default_value);

// Parses text the way _env_int does; none for anything that is not a whole
// number (the sign of the result is kept).
std::optional<long long> _parse_int(std::string_view text);

// The variable's value (or `default_text` when unset), lower-cased, untrimmed:
// the form that flag and choice settings compare with their word sets.
std::string _env_word(const LoadContext& context, std::string_view name, std::string_view default_text);

// True when the lower-cased value (or default) is one of `words`.
bool _env_flag(const LoadContext& context, std::string_view name, std::string_view default_text,
               std::initializer_list<std::string_view> words);

// Lower case as the settings compare it (ASCII letters; other text unchanged).
std::string _lower(std::string_view text);
// White space removed at both ends.
std::string _trim(std::string_view text);

}  // namespace vardeko::config
