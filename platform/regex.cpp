#include "platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace platform::regex {
namespace {

pcre2_code* code_of(const std::shared_ptr<void>& code) { return static_cast<pcre2_code*>(code.get()); }

std::string error_text(int error_code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(error_code, buffer, sizeof buffer);
  return n < 0 ? "unknown error" : std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Length in bytes of the UTF-8 character that starts at `pos` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return std::min(n, text.size() - pos);
}

}  // namespace

std::optional<std::pair<std::size_t, std::size_t>> Match::span(std::size_t index) const {
  if (index >= spans_.size()) return std::nullopt;
  return spans_[index];
}

std::optional<std::string> Match::group(std::size_t index) const {
  auto s = span(index);
  if (!s) return std::nullopt;
  return std::string(subject_.substr(s->first, s->second - s->first));
}

std::optional<std::string> Match::group(std::string_view name) const {
  for (const auto& [group_name, index] : names_) {
    if (group_name == name) return group(index);
  }
  return std::nullopt;
}

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    throw RegexError("cannot compile pattern at offset " + std::to_string(error_offset) + ": " +
                     error_text(error_code));
  }
  code_ = std::shared_ptr<void>(code, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
  // JIT is an optimisation only; the interpreter serves when it is missing.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);

  uint32_t count = 0, entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; ++i) {
    PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    std::size_t index = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    names_.emplace_back(reinterpret_cast<const char*>(entry + 2), index);
  }
}

std::optional<Match> Regex::run(std::string_view text, std::size_t offset, Anchor anchor) const {
  if (offset > text.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_of(code_), nullptr), &pcre2_match_data_free);
  if (!data) throw std::bad_alloc();
  uint32_t options = anchor == Anchor::none ? 0 : PCRE2_ANCHORED;
  if (anchor == Anchor::whole) options |= PCRE2_ENDANCHORED;
  int rc = pcre2_match(code_of(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), offset,
                       options, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    // Invalid UTF-8 in the subject and resource limits count as no match:
    // the patterns judge texts, and a text they cannot read matches nothing.
    return std::nullopt;
  }
  PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  Match m;
  m.subject_ = text;
  m.names_ = names_;
  for (uint32_t i = 0; i < pairs; ++i) {
    if (i < static_cast<uint32_t>(rc) && ovector[2 * i] != PCRE2_UNSET) {
      m.spans_.emplace_back(std::make_pair(ovector[2 * i], ovector[2 * i + 1]));
    } else {
      m.spans_.emplace_back(std::nullopt);
    }
  }
  return m;
}

std::optional<Match> Regex::search(std::string_view text, std::size_t offset) const {
  return run(text, offset, Anchor::none);
}

std::optional<Match> Regex::full_match(std::string_view text) const { return run(text, 0, Anchor::whole); }

std::optional<Match> Regex::match_at(std::string_view text, std::size_t offset) const {
  return run(text, offset, Anchor::start);
}

std::vector<Match> Regex::find_all(std::string_view text) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = search(text, pos);
    if (!m) break;
    std::size_t next = m->end();
    if (m->end() == m->start()) {
      if (m->start() >= text.size()) {
        out.push_back(std::move(*m));
        break;
      }
      next = m->start() + char_length(text, m->start());
    }
    out.push_back(std::move(*m));
    pos = next;
  }
  return out;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(const Match&)>& replacement) const {
  std::string out;
  std::size_t cursor = 0;
  for (const auto& m : find_all(text)) {
    out.append(text.substr(cursor, m.start() - cursor));
    out += replacement(m);
    cursor = m.end();
  }
  out.append(text.substr(cursor));
  return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return replace_all(text, [&](const Match&) { return std::string(replacement); });
}

}  // namespace platform::regex
