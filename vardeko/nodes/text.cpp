#include "vardeko/nodes/text.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/env.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"

namespace vardeko::nodes {

namespace {

// Byte offsets [begin, end) of `text` without white space at its ends.
std::pair<std::size_t, std::size_t> stripped_bounds(std::string_view text, bool left, bool right) {
  std::size_t begin = 0, end = text.size();
  std::size_t pos = 0;
  bool seen = false;
  std::size_t first = text.size(), last_end = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = platform::utf8::next(text, pos);
    bool space = c && platform::unicode::is_space(*c);
    if (!space) {
      if (!seen) first = start;
      seen = true;
      last_end = pos;
    }
  }
  if (!seen) return {0, 0};
  if (left) begin = first;
  if (right) end = last_end;
  return {begin, end};
}

bool is_quote(char c) { return c == '"' || c == '\''; }

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::optional<std::string> account_home(const char* name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  int rc = name ? ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                : ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  return std::string(found->pw_dir);
}

bool stat_mode(std::string_view path, mode_t kind) {
  if (path.empty() || has_nul(path)) return false;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return (st.st_mode & S_IFMT) == kind;
}

}  // namespace

std::string _strip(std::string_view text) {
  auto [b, e] = stripped_bounds(text, true, true);
  return std::string(text.substr(b, e - b));
}

std::string _lstrip(std::string_view text) {
  auto [b, e] = stripped_bounds(text, true, false);
  if (b == 0 && e == 0) return {};
  return std::string(text.substr(b));
}

bool _is_blank(std::string_view text) { return _strip(text).empty(); }

std::string _strip_quotes(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_quote(text[b])) ++b;
  while (e > b && is_quote(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

std::vector<std::string> _split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto c = platform::utf8::next(text, pos);
    if (c && platform::unicode::is_space(*c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text.substr(start, pos - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string _collapse_spaces(std::string_view text) {
  std::string out;
  for (const auto& word : _split_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string _decode_output(std::string_view raw) {
  std::string valid = platform::utf8::to_valid(raw);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i] == '\r') {
      out += '\n';
      if (i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string _expand_user(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  std::size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) slash = path.size();
  std::optional<std::string> home;
  if (slash == 1) {
    home = platform::env::get("HOME");
    if (!home) home = account_home(nullptr);
  } else {
    std::string name(path.substr(1, slash - 1));
    if (!has_nul(name)) home = account_home(name.c_str());
  }
  if (!home) return std::string(path);
  std::string base = *home;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string result = base + std::string(path.substr(slash));
  return result.empty() ? "/" : result;
}

std::string _abspath(std::string_view path) {
  std::string full;
  if (!path.empty() && path[0] == '/') {
    full = std::string(path);
  } else {
    full = std::filesystem::current_path().string() + "/" + std::string(path);
  }
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

std::string _join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool _is_dir(std::string_view path) { return stat_mode(path, S_IFDIR); }

bool _is_regular_file(std::string_view path) { return stat_mode(path, S_IFREG); }

}  // namespace vardeko::nodes
