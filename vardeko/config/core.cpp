#include "vardeko/config/core.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <climits>

namespace vardeko::config {
namespace fs = std::filesystem;

namespace {

std::atomic<const LoadContext*>& current_context() {
  static std::atomic<const LoadContext*> context{nullptr};
  return context;
}

std::atomic<std::uint64_t>& generation_counter() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

fs::path account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return fs::path(result->pw_dir);
  }
  return fs::path("/");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<std::string> LoadContext::get(std::string_view name) const {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

fs::path LoadContext::system_path(const fs::path& path) const {
  return system_root / path.relative_path();
}

LoadContext context_from_process() {
  LoadContext context;
  context.env = platform::env::snapshot();
  auto home = context.get("HOME");
  context.home = home && !home->empty() ? fs::path(*home) : account_home();
  return context;
}

const LoadContext& load_context() {
  const LoadContext* context = current_context().load(std::memory_order_acquire);
  if (context == nullptr) {
    std::lock_guard lock(install_mutex());
    context = current_context().load(std::memory_order_relaxed);
    if (context == nullptr) {
      context = new LoadContext(context_from_process());
      current_context().store(context, std::memory_order_release);
    }
  }
  return *context;
}

std::uint64_t load_generation() {
  load_context();  // the first context is generation 0
  return generation_counter().load(std::memory_order_acquire);
}

ScopedLoadContext::ScopedLoadContext(LoadContext context) {
  previous_ = &load_context();
  std::lock_guard lock(install_mutex());
  current_context().store(new LoadContext(std::move(context)), std::memory_order_release);
  generation_counter().fetch_add(1, std::memory_order_acq_rel);
}

ScopedLoadContext::~ScopedLoadContext() {
  std::lock_guard lock(install_mutex());
  // The replaced context is left allocated: settings computed from it may
  // still be referenced.
  current_context().store(previous_, std::memory_order_release);
  generation_counter().fetch_add(1, std::memory_order_acq_rel);
}

std::string _lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string _trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::optional<long long> _parse_int(std::string_view raw) {
  std::string text = _trim(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return std::nullopt;
  long long value = 0;
  bool previous_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // One underscore, only between two digits.
      if (!previous_digit || i + 1 >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        return std::nullopt;
      }
      previous_digit = false;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    int digit = c - '0';
    if (value > (LLONG_MAX - digit) / 10) {
      value = LLONG_MAX;  // far beyond any count, size or duration: saturate
    } else {
      value = value * 10 + digit;
    }
    previous_digit = true;
  }
  return negative ? -value : value;
}

long long _env_int(const LoadContext& context, std::string_view name, long long default_value) {
  auto raw = context.get(name);
  if (!raw) return default_value;
  auto value = _parse_int(*raw);
  if (!value || *value <= 0) return default_value;
  return *value;
}

std::string _env_word(const LoadContext& context, std::string_view name, std::string_view default_text) {
  auto raw = context.get(name);
  return _lower(raw ? std::string_view(*raw) : default_text);
}

bool _env_flag(const LoadContext& context, std::string_view name, std::string_view default_text,
               std::initializer_list<std::string_view> words) {
  std::string value = _env_word(context, name, default_text);
  for (auto w : words) {
    if (value == w) return true;
  }
  return false;
}

}  // namespace vardeko::config
