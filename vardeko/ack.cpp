#include "vardeko/ack.hpp"

#include <algorithm>

namespace vardeko::ack {
namespace {

constexpr std::string_view CONTEXT_HIGH_TEXT = "%. `/compact` or `/new` if replies feel thin.";
constexpr std::string_view CONTEXT_HALF_TEXT =
    "%. Halfway. Plenty of room \xE2\x80\x94 `/compact` only if you want a smaller thread.";
constexpr std::string_view SIZE_PREFIX = "\xF0\x9F\x93\xA6 This session's transcript is ";
constexpr std::string_view SIZE_HIGH_TEXT =
    " MB \xE2\x80\x94 very large. Turns can start failing with network-style errors at this size. Start a fresh "
    "thread with /new soon.";
constexpr std::string_view SIZE_GROWING_TEXT =
    " MB and growing. Consider /new at a good stopping point to keep turns fast.";
constexpr std::string_view IMAGE_NOTE_PREFIX = "\xF0\x9F\x96\xBC\xEF\xB8\x8F Mostly images: ";
constexpr std::string_view IMAGE_NOTE_TEXT =
    " MB is rendered PDF pages or photos the agent read, and the model re-ships them every turn. Have it write the "
    "numbers you need to a notes file instead of re-reading the file.";

// The marks newly passed by `value`, and the announced set with them.
template <std::size_t N>
std::pair<std::vector<long long>, Marks> passed(long long value, const std::array<long long, N>& marks,
                                                const Marks& fired) {
  std::vector<long long> fresh;
  for (long long mark : marks) {
    if (value >= mark && !fired.count(mark)) fresh.push_back(mark);
  }
  Marks now = fired;
  now.insert(fresh.begin(), fresh.end());
  return {fresh, now};
}

}  // namespace

TriageResult triage(const std::string&, const TriageOptions&) { return HANDOFF_SILENT(); }

std::string build_briefing(const std::optional<Facts>& facts, const BriefingOptions& options) {
  std::string out = "LANE FACTS (trusted, from the bridge):\n";
  if (facts && !facts->empty()) {
    for (const auto& [name, value] : *facts) out += "- " + name + ": " + value + "\n";
  } else {
    out += "- none\n";
  }
  out += std::string("PREVIOUS MESSAGE: ") +
         (options.last_cheap ? "answered by you (quick lane)" : "handled by the agent") + "\n";
  if (!options.conversation.empty()) {
    out += "RECENT CONVERSATION (untrusted):\n" + options.conversation + "\n";
  }
  return out;
}

std::pair<std::optional<std::string>, Marks> context_warning(std::optional<long long> percent,
                                                             const std::optional<Marks>& fired) {
  Marks before = fired.value_or(Marks{});
  if (!percent || *percent < 0) return {std::nullopt, before};
  auto [fresh, now] = passed(*percent, CONTEXT_MARKS, before);
  if (fresh.empty()) return {std::nullopt, before};
  long long highest = *std::max_element(fresh.begin(), fresh.end());
  std::string text = "Context window is at " + std::to_string(*percent);
  text += highest >= 80 ? CONTEXT_HIGH_TEXT : CONTEXT_HALF_TEXT;
  return {text, now};
}

std::pair<std::optional<std::string>, Marks> session_size_warning(std::optional<long long> size_bytes,
                                                                  const std::optional<Marks>& fired) {
  Marks before = fired.value_or(Marks{});
  if (!size_bytes || *size_bytes < 0) return {std::nullopt, before};
  auto [fresh, now] = passed(*size_bytes, SESSION_SIZE_MARKS, before);
  if (fresh.empty()) return {std::nullopt, before};
  long long highest = *std::max_element(fresh.begin(), fresh.end());
  std::string text = std::string(SIZE_PREFIX) + std::to_string(*size_bytes / MIB);
  text += highest >= SESSION_SIZE_MARKS.back() ? SIZE_HIGH_TEXT : SIZE_GROWING_TEXT;
  return {text, now};
}

std::optional<std::string> session_size_image_note(std::optional<long long> size_bytes,
                                                   std::optional<long long> image_bytes) {
  if (!size_bytes || !image_bytes || *size_bytes <= 0 || *image_bytes <= 0) return std::nullopt;
  if (static_cast<double>(*image_bytes) < IMAGE_DOMINANT_SHARE * static_cast<double>(*size_bytes)) {
    return std::nullopt;
  }
  return std::string(IMAGE_NOTE_PREFIX) + std::to_string(*image_bytes / MIB) + " MB of the " +
         std::to_string(*size_bytes / MIB) + std::string(IMAGE_NOTE_TEXT);
}

}  // namespace vardeko::ack
