// Finding the desktop home folder and asking the `tarnix` tool about it.
#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/mcp.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/nodes/text.hpp"

namespace vardeko::nodes {

namespace {

// The address that follows "Logged in as " in `text`: the whole run of
// non-space characters there, when it holds an "@" with something on both
// sides. The first such run wins.
std::optional<std::string> logged_in_address(std::string_view text) {
  constexpr std::string_view lead = "Logged in as ";
  for (std::size_t at = text.find(lead); at != std::string_view::npos; at = text.find(lead, at + 1)) {
    std::size_t start = at + lead.size(), end = start;
    while (end < text.size()) {
      std::size_t next = end;
      auto c = platform::utf8::next(text, next);
      if (c && platform::unicode::is_space(*c)) break;
      end = next;
    }
    std::string_view run = text.substr(start, end - start);
    for (std::size_t i = 1; i + 1 < run.size(); ++i) {
      if (run[i] == '@') return std::string(run);
    }
  }
  return std::nullopt;
}

std::optional<std::string> valid_home(std::string_view raw) {
  std::string trimmed = _strip(raw);
  if (trimmed.empty()) return std::nullopt;
  std::string path = _abspath(_expand_user(trimmed));
  if (!_is_dir(path)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> tarnix_home() {
  std::string raw;
  for (const char* name : {"VARDEKO_TARNIX_HOME", "VARDEKO_WRENGAL_HOME"}) {
    auto value = platform::env::get(name);
    if (value && !value->empty()) {
      raw = *value;
      break;
    }
  }
  std::string trimmed = _strip(raw);
  // An override is final: a wrong one must not silently pick up the
  // desktop app's home instead.
  if (!trimmed.empty()) return valid_home(trimmed);

  std::string text;
  try {
    text = platform::files::read_text(config::_pointer_file());
  } catch (const platform::files::FileError&) {
    return std::nullopt;
  }
  auto pointer = nlohmann::json::parse(text, nullptr, false);
  if (pointer.is_discarded() || !pointer.is_object()) return std::nullopt;
  auto home = pointer.find("home");
  if (home == pointer.end()) return std::nullopt;
  return _valid_home(*home);
}

std::optional<std::string> _valid_home(const nlohmann::json& raw) {
  if (!raw.is_string()) return std::nullopt;
  return valid_home(raw.get_ref<const std::string&>());
}

std::optional<std::string> _run_tarnix(std::string_view home, const std::vector<std::string>& words,
                                       std::chrono::milliseconds limit) {
  std::vector<std::string> argv{config::TARNIX_BIN()};
  argv.insert(argv.end(), words.begin(), words.end());
  auto env = platform::env::snapshot();
  env.insert_or_assign("TARNIX_HOME", std::string(home));
  try {
    // The tool never gets the bridge's standard input (it could eat a
    // command's input), and runs in a group of its own so that a run past the
    // limit is killed together with anything it started.
    auto result = platform::process::run({
        .argv = std::move(argv),
        .env = std::move(env),
        .stdout_mode = platform::process::Stdio::pipe,
        .stderr_mode = platform::process::Stdio::null,
        .new_process_group = true,
        .timeout = limit,
        .grace = std::chrono::milliseconds(0),
    });
    if (result.timed_out || !result.status.success()) return std::nullopt;
    return _decode_output(result.out);
  } catch (const platform::process::SpawnError&) {
    return std::nullopt;
  }
}

std::optional<std::string> _tarnix_list(std::string_view home, const TarnixListOptions& options) {
  std::vector<std::string> words{"list"};
  if (options.include_account) words.push_back("--include-account");
  words.push_back("--json");
  return _run_tarnix(home, words);
}

std::optional<std::string> _account_email(std::string_view home) {
  auto out = _run_tarnix(home, {"login", "--status"});
  if (!out) return std::nullopt;
  return logged_in_address(*out);
}

}  // namespace vardeko::nodes
