#include "vardeko/config/harness.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/files.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/config/lane.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string account_home(const std::string& account) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  int rc = ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &result);
  if (rc != 0 || result == nullptr || result->pw_dir == nullptr) {
    throw HomeFolderError("cannot expand ~" + account + ": no such account");
  }
  return result->pw_dir;
}

// A well-known folder as this installation sees it: "~" paths under the home
// folder, absolute ones under the system root.
std::string expand_known(std::string_view path) {
  if (!path.empty() && path.front() == '~') return _expand_user(path);
  return _normpath(load_context().system_path(fs::path(path)).string());
}

bool passes_executable_test(const std::string& path) {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string default_search_path() {
  std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string value(size, '\0');
  ::confstr(_CS_PATH, value.data(), size);
  value.resize(size - 1);
  return value;
}

// The text of a folder path the way a path object prints it: no repeated
// separators, no "." parts, no trailing separator; the empty path is ".".
std::string path_text(std::string_view raw) {
  if (raw.empty()) return ".";
  std::string prefix;
  if (raw.front() == '/') prefix = (raw.size() >= 2 && raw[1] == '/' && (raw.size() == 2 || raw[2] != '/')) ? "//" : "/";
  std::string out = prefix;
  bool first = true;
  for (const std::string& part : split(raw, '/')) {
    if (part.empty() || part == ".") continue;
    if (!first) out.push_back('/');
    out += part;
    first = false;
  }
  return out.empty() ? "." : out;
}

const std::string& pin_value(std::string_view setting) {
  const HarnessPinSettings& pins = harness_pins();
  if (setting == "CLAUDE_BIN") return pins.CLAUDE_BIN;
  if (setting == "CODEX_BIN") return pins.CODEX_BIN;
  if (setting == "OPENCODE_BIN") return pins.OPENCODE_BIN;
  if (setting == "ORV_BIN") return pins.ORV_BIN;
  if (setting == "GROK_BIN") return pins.GROK_BIN;
  throw std::out_of_range("no harness pin setting " + std::string(setting));
}

}  // namespace

// --- executable resolution ----------------------------------------------------

HarnessPinSettings _make_harness_pins(const LoadContext& context) {
  auto raw = [&](std::string_view name) { return context.get(name).value_or(""); };
  return HarnessPinSettings{
      .CLAUDE_BIN = raw("VARDEKO_CLAUDE_BIN"),
      .CODEX_BIN = raw("VARDEKO_CODEX_BIN"),
      .OPENCODE_BIN = raw("VARDEKO_OPENCODE_BIN"),
      .ORV_BIN = raw("VARDEKO_ORV_BIN"),
      .GROK_BIN = raw("VARDEKO_GROK_BIN"),
  };
}

const std::vector<std::pair<std::string, HarnessBinPin>>& HARNESS_BIN_PINS() {
  static const std::vector<std::pair<std::string, HarnessBinPin>> pins{
      {"claude", {"CLAUDE_BIN", "VARDEKO_CLAUDE_BIN"}},       {"codex", {"CODEX_BIN", "VARDEKO_CODEX_BIN"}},
      {"opencode", {"OPENCODE_BIN", "VARDEKO_OPENCODE_BIN"}}, {"orv", {"ORV_BIN", "VARDEKO_ORV_BIN"}},
      {"grok", {"GROK_BIN", "VARDEKO_GROK_BIN"}},
  };
  return pins;
}

const std::vector<std::string>& _COMMON_BIN_DIRS() {
  static const std::vector<std::string> dirs{"~/.local/bin", "/opt/homebrew/bin", "/usr/local/bin", "~/.bun/bin"};
  return dirs;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& _HARNESS_OWN_PATHS() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> paths{
      {"claude", {"~/.claude/local/claude"}},
      {"codex", {"~/.codex/packages/standalone/current/bin/codex"}},
      {"opencode", {"~/.opencode/bin/opencode"}},
      {"orv", {"~/.orv/bin/orv"}},
      {"grok", {"~/.grok/bin/grok"}},
  };
  return paths;
}

std::string _normpath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t leading = 0;
  while (leading < path.size() && path[leading] == '/') ++leading;
  // Two leading separators have a meaning of their own; more count as one.
  std::string prefix = leading == 0 ? "" : leading == 2 ? "//" : "/";
  std::vector<std::string> parts;
  for (const std::string& part : split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (!prefix.empty()) continue;  // nothing above the root
    }
    parts.push_back(part);
  }
  std::string out = prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string _expand_user(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  std::size_t slash = path.find('/');
  std::string account(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  std::string home = account.empty() ? load_context().home.string() : account_home(account);
  std::string rest = slash == std::string_view::npos ? "" : std::string(path.substr(slash));
  return _normpath(home + rest);
}

std::string _pinned_bin(std::string_view harness) {
  for (const auto& [id, pin] : HARNESS_BIN_PINS()) {
    if (id == harness) return _trim(pin_value(pin.setting));
  }
  throw std::out_of_range("no harness pin for " + std::string(harness));
}

std::vector<std::string> harness_search_path(std::string_view harness) {
  std::vector<std::string> candidates;
  if (!is_valid_harness(harness)) return candidates;
  for (const auto& [id, own] : _HARNESS_OWN_PATHS()) {
    if (id != harness) continue;
    for (const std::string& path : own) candidates.push_back(expand_known(path));
  }
  for (const std::string& dir : _COMMON_BIN_DIRS()) {
    candidates.push_back(expand_known(dir + "/" + std::string(harness)));
  }
  return candidates;
}

std::string harness_child_path(std::optional<std::string_view> base) {
  std::string value = base ? std::string(*base) : platform::env::get("PATH").value_or("");
  std::vector<std::string> parts;
  for (std::string& part : split(value, ':')) {
    if (!part.empty()) parts.push_back(std::move(part));
  }
  for (const std::string& dir : _COMMON_BIN_DIRS()) {
    std::string expanded = expand_known(dir);
    if (std::find(parts.begin(), parts.end(), expanded) == parts.end()) parts.push_back(std::move(expanded));
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined.push_back(':');
    joined += parts[i];
  }
  return joined;
}

std::optional<std::string> _which(std::string_view name) {
  std::string text(name);
  if (text.find('/') != std::string::npos) {
    if (passes_executable_test(text)) return text;
    return std::nullopt;
  }
  std::optional<std::string> path = platform::env::get("PATH");
  std::string search = path ? *path : default_search_path();
  if (search.empty()) return std::nullopt;
  std::vector<std::string> seen;
  for (const std::string& folder : split(search, ':')) {
    if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
    seen.push_back(folder);
    // An empty entry means the working folder, as the shell reads it.
    std::string candidate = folder.empty() ? text : folder + "/" + text;
    if (passes_executable_test(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<HarnessBin> resolve_harness_bin(std::string_view harness) {
  if (!is_valid_harness(harness)) return std::nullopt;
  const std::string id(harness);
  std::string pinned = _pinned_bin(harness);
  if (!pinned.empty()) {
    for (const auto& [pin_id, pin] : HARNESS_BIN_PINS()) {
      if (pin_id != harness) continue;
      std::string path = pinned.front() == '~' ? _expand_user(pinned) : pinned;
      return HarnessBin{.harness = id, .path = std::move(path), .source = pin.env_var};
    }
  }
  if (auto found = _which(harness)) {
    return HarnessBin{.harness = id, .path = std::move(found), .source = std::string(SOURCE_PATH)};
  }
  for (const std::string& candidate : harness_search_path(harness)) {
    if (auto found = _which(candidate)) {
      return HarnessBin{.harness = id, .path = std::move(found), .source = std::string(SOURCE_WELL_KNOWN)};
    }
  }
  return HarnessBin{.harness = id, .path = std::nullopt, .source = std::string(SOURCE_NOT_FOUND)};
}

std::optional<std::string> harness_bin(std::string_view harness) {
  std::optional<HarnessBin> record = resolve_harness_bin(harness);
  if (!record) return std::nullopt;
  return record->path ? *record->path : record->harness;
}

std::vector<HarnessBin> harness_report() {
  std::vector<HarnessBin> report;
  for (const std::string& id : VALID_HARNESSES()) report.push_back(*resolve_harness_bin(id));
  return report;
}

bool harness_installed(std::string_view harness) {
  std::optional<HarnessBin> record = resolve_harness_bin(harness);
  if (!record || !record->path) return false;
  return _which(*record->path).has_value();
}

std::vector<std::string> installed_harnesses() {
  std::vector<std::string> ids;
  for (const std::string& id : VALID_HARNESSES()) {
    if (harness_installed(id)) ids.push_back(id);
  }
  return ids;
}

// --- the child environment ------------------------------------------------------

HarnessChildSettings _make_harness_child(const LoadContext& context) {
  auto home = context.get("VARDEKO_ORV_HARNESS_HOME");
  if (home) return {fs::path(path_text(*home))};
  return {fs::path(path_text((_make_state_paths(context).STATE_DIR / "orv-home").string()))};
}

namespace {

using Document = nlohmann::ordered_json;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// The runtime's configuration as an object; anything unreadable, damaged or
// not an object starts over from an empty one.
Document read_harness_config(const fs::path& file) {
  std::string text;
  try {
    text = platform::files::read_file(file);
  } catch (const platform::files::FileError&) {
    return Document::object();
  }
  if (!platform::utf8::is_valid(text) || text.starts_with(UTF8_BOM)) return Document::object();
  Document doc = Document::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Document::object();
  return doc;
}

// Writes a whole new file. Each writer gets a temporary file of its own, so
// bridge processes updating the home at the same moment cannot mix their
// bytes; the reader sees one whole document either way.
void replace_file(const fs::path& file, std::string_view text) {
  ensure_state_dir();
  platform::files::atomic_write(file, text);
}

}  // namespace

fs::path ensure_orv_harness_home() {
  const fs::path& home = ORV_HARNESS_HOME();
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) {
    throw platform::files::FileError("cannot create folder " + home.string() + ": " + ec.message(), ec.value());
  }
  const fs::path file = home / "config.json";
  Document doc = read_harness_config(file);
  Document providers = doc.contains("providers") && doc["providers"].is_object() ? doc["providers"]
                                                                                 : Document::object();
  Document vadavuru = providers.contains("vadavuru") && providers["vadavuru"].is_object() ? providers["vadavuru"]
                                                                                         : Document::object();
  const std::string& endpoint = PLATFORM_LLM_BASE_URL();
  auto current = vadavuru.find("baseUrl");
  if (current != vadavuru.end() && current->is_string() && current->get_ref<const std::string&>() == endpoint) {
    return home;
  }
  vadavuru["baseUrl"] = endpoint;
  providers["vadavuru"] = std::move(vadavuru);
  doc["providers"] = std::move(providers);
  replace_file(file, platform::json::dumps(doc, {.indent = 2, .ensure_ascii = true, .trailing_newline = true}));
  return home;
}

platform::env::Environment harness_child_env(const HarnessChildEnvOptions& options) {
  platform::env::Environment env = options.base ? bot_credentials::sanitize_environment(*options.base)
                                                : bot_credentials::sanitize_environment();
  auto path = env.find("PATH");
  env["PATH"] = harness_child_path(path == env.end() ? std::nullopt : std::optional<std::string_view>(path->second));
  env["PYTHONUTF8"] = "1";
  env["PYTHONIOENCODING"] = "utf-8";
  if (options.harness != "orv") return env;

  if (vardeko_credential() == "openrouter") {
    std::optional<std::string> key = _openrouter_key();
    if (!key) return env;
    env["OPENROUTER_API_KEY"] = std::move(*key);
  } else {
    std::optional<std::string> key = _lane_key();
    if (!key) return env;
    env["VADAVURU_API_KEY"] = std::move(*key);
  }
  try {
    env["HARNESS_HOME"] = ensure_orv_harness_home().string();
  } catch (const platform::files::FileError&) {
    // Without a prepared home the runtime still runs, on its own settings.
  } catch (const std::system_error&) {
  }
  return env;
}

}  // namespace vardeko::config
