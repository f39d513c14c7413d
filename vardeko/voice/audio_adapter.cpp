#include "vardeko/voice/audio_adapter.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::voice {
namespace {

constexpr std::string_view kAudio = "{audio}";
constexpr std::string_view kOutputDir = "{output_dir}";

// The program path with a leading "~" or "~user" component expanded; none
// when the account is unknown.
std::optional<std::string> expand_program(const std::string& program) {
  if (!program.starts_with('~')) return program;
  auto slash = program.find('/');
  std::string head = program.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? "" : program.substr(slash);
  std::string home;
  if (head.empty()) {
    if (auto env_home = platform::env::get("HOME")) {
      home = *env_home;
    } else if (const passwd* entry = ::getpwuid(::getuid())) {
      home = entry->pw_dir;
    } else {
      return std::nullopt;
    }
  } else {
    const passwd* entry = ::getpwnam(head.c_str());
    if (entry == nullptr) return std::nullopt;
    home = entry->pw_dir;
  }
  return home + rest;
}

bool runnable_file(const std::string& program) {
  auto path = expand_program(program);
  if (!path) return false;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path->c_str(), X_OK) == 0;
}

bool bare(std::string_view argument) {
  for (char c : argument) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return !argument.empty();
}

}  // namespace

std::optional<std::vector<std::string>> audio_file_adapter() {
  auto raw = platform::files::read_text_or_none(config::STATE_DIR() / std::string(AUDIO_FILE_ADAPTER_FILE));
  // A byte-order mark is not JSON (the parser would skip it).
  if (!raw || raw->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  nlohmann::json document = nlohmann::json::parse(*raw, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  auto command = document.find("command");
  if (command == document.end() || !command->is_array() || command->empty()) return std::nullopt;
  std::vector<std::string> argv;
  for (const auto& element : *command) {
    if (!element.is_string() || element.get_ref<const std::string&>().empty()) return std::nullopt;
    argv.push_back(element.get<std::string>());
  }
  std::size_t audio = 0;
  for (const auto& element : argv) {
    if (element == kAudio) ++audio;
    bool brace = element.find_first_of("{}") != std::string::npos;
    if (brace && element != kAudio && element != kOutputDir) return std::nullopt;
  }
  if (audio != 1) return std::nullopt;
  if (!runnable_file(argv[0])) return std::nullopt;
  return argv;
}

std::string _shell_quote(std::string_view argument) {
  if (bare(argument)) return std::string(argument);
  std::string out = "'";
  for (char c : argument) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::optional<std::string> audio_file_adapter_prompt() {
  auto argv = audio_file_adapter();
  if (!argv) return std::nullopt;
  std::string line;
  for (std::size_t i = 0; i < argv->size(); ++i) {
    if (i > 0) line += ' ';
    line += _shell_quote((*argv)[i]);
  }
  return line;
}

}  // namespace vardeko::voice
