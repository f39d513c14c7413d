#include "vardeko/qim_effort.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace vardeko::qim_effort {

namespace {

std::mutex& decider_lock() {
  static std::mutex lock;
  return lock;
}

Decider& installed() {
  static Decider decider;
  return decider;
}

// Whitespace runs as one blank, trimmed: how two renderings of one message compare.
std::string plain(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string cut(std::string_view text, std::size_t points) {
  std::u32string decoded = platform::utf8::decode(text);
  if (decoded.size() <= points) return std::string(text);
  decoded.resize(points);
  std::string out;
  for (char32_t c : decoded) platform::utf8::append(out, c);
  return out;
}

}  // namespace

std::vector<Row> prior_turns(const std::vector<convlog::Entry>& entries, std::string_view current,
                             const PriorOptions& options) {
  std::size_t end = entries.size();
  if (end > 0 && entries[end - 1].role == "owner") {
    const std::string last = plain(entries[end - 1].text);
    const std::string now = plain(current);
    const bool same = last == now || (platform::utf8::decode(current).size() >= 8 &&
                                      entries[end - 1].text.starts_with(cut(current, 40)));
    if (same) --end;
  }
  const std::size_t begin = end > options.limit ? end - options.limit : 0;
  std::vector<Row> rows;
  for (std::size_t i = begin; i < end; ++i) {
    rows.push_back({entries[i].role, cut(entries[i].text, options.entry_max)});
  }
  return rows;
}

SpawnResult spawn(std::string_view text, const SpawnOptions& options) {
  if (!options.want_effort && !options.want_model && !options.want_intake && !options.want_detail) return {};
  Decider decider;
  {
    std::lock_guard guard(decider_lock());
    decider = installed();
  }
  if (!decider) return {};
  return decider(text, options);
}

Decider install_decider(Decider decider) {
  std::lock_guard guard(decider_lock());
  std::swap(installed(), decider);
  return decider;
}

}  // namespace vardeko::qim_effort
