#pragma once
// Where each harness executable is found (a pin, the search path, or where the
// tool's own installer or a package manager puts it), the search path agent
// children get, and the whole environment of an agent child, including the
// orv harness's lane key and its prepared home folder.
//
// The pins and the orv home are fixed when the configuration is loaded; PATH,
// the file system, the lane's credential and keys are read on every call.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "vardeko/config/core.hpp"

namespace vardeko::config {

// --- executable resolution ----------------------------------------------------

// Where a harness executable came from. `source` is shown to users verbatim:
// the pin's variable name, "PATH", "well-known location" or "not found".
struct HarnessBin {
  std::string harness{};
  std::optional<std::string> path{};
  std::string source{};
  bool operator==(const HarnessBin&) const = default;
};

inline constexpr std::string_view SOURCE_PATH = "PATH";
inline constexpr std::string_view SOURCE_WELL_KNOWN = "well-known location";
inline constexpr std::string_view SOURCE_NOT_FOUND = "not found";

// A "~" could not be expanded (no such account).
class HomeFolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The raw pin values, as the environment held them at load (empty = no pin).
struct HarnessPinSettings {
  std::string CLAUDE_BIN, CODEX_BIN, OPENCODE_BIN, ORV_BIN, GROK_BIN;
};
HarnessPinSettings _make_harness_pins(const LoadContext& context);
inline const HarnessPinSettings& harness_pins() { return loaded<HarnessPinSettings, _make_harness_pins>(); }

// Harness id -> (setting name, environment variable), in catalogue order.
struct HarnessBinPin {
  std::string setting;
  std::string env_var;
};
const std::vector<std::pair<std::string, HarnessBinPin>>& HARNESS_BIN_PINS();

// Folders where command-line tools commonly live ("~" unexpanded).
const std::vector<std::string>& _COMMON_BIN_DIRS();
// Harness id -> where the tool's own installer puts it ("~" unexpanded).
const std::vector<std::pair<std::string, std::vector<std::string>>>& _HARNESS_OWN_PATHS();

// `path` with a leading "~" or "~account" replaced by that home folder, in
// normal form. Throws HomeFolderError for an unknown account.
std::string _expand_user(std::string_view path);
// Lexically normal form: no repeated separators, "." or trailing separator;
// ".." folded where it can be.
std::string _normpath(std::string_view path);

// The trimmed pin of a catalogue harness ("" = not pinned). Throws
// std::out_of_range for an id outside the catalogue.
std::string _pinned_bin(std::string_view harness);

// The places the harness's own installer and package managers use, expanded.
std::vector<std::string> harness_search_path(std::string_view harness);

// `base` (or this process's PATH now) without empty parts, with the common
// tool folders added that it lacks.
std::string harness_child_path(std::optional<std::string_view> base = std::nullopt);

// The executable test: a name with "/" where it points, else the first match
// on this process's PATH now; none when nothing passes.
std::optional<std::string> _which(std::string_view name);

std::optional<HarnessBin> resolve_harness_bin(std::string_view harness);
// The path to start, or the bare id when nothing was found; none outside the
// catalogue.
std::optional<std::string> harness_bin(std::string_view harness);
std::vector<HarnessBin> harness_report();
bool harness_installed(std::string_view harness);
std::vector<std::string> installed_harnesses();

// --- the child environment ------------------------------------------------------

struct HarnessChildSettings {
  std::filesystem::path ORV_HARNESS_HOME;
};
HarnessChildSettings _make_harness_child(const LoadContext& context);
inline const std::filesystem::path& ORV_HARNESS_HOME() {
  return loaded<HarnessChildSettings, _make_harness_child>().ORV_HARNESS_HOME;
}

struct HarnessChildEnvOptions {
  std::optional<platform::env::Environment> base{};  // none = this process's environment
  std::optional<std::string> harness{};
};

// The complete environment of an agent child: no bot tokens, the child search
// path, UTF-8 for interpreters and, for "orv", the lane's key and HARNESS_HOME.
platform::env::Environment harness_child_env(const HarnessChildEnvOptions& options = {});

// Creates the orv home and makes its "config.json" name the current
// PLATFORM_LLM_BASE_URL for the "vadavuru" provider (written only when it
// differs). File-system errors reach the caller.
std::filesystem::path ensure_orv_harness_home();

}  // namespace vardeko::config
