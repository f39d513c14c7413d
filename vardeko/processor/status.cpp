#include "vardeko/processor/status.hpp"

#include "vardeko/access/records.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/config/lane.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/contextctl.hpp"
#include "vardeko/format/cards.hpp"
#include "vardeko/orvcaps.hpp"

namespace vardeko::processor {
namespace {

constexpr std::string_view REINSTALL_BUNDLED = "open the Vardeko app to reinstall the bundled copy";
constexpr std::string_view REINSTALL_IN_SETTINGS =
    "open the Vardeko app \xE2\x86\x92 Settings \xE2\x86\x92 Reinstall built-in assistant";

std::string code(std::string_view text) {
  std::string out = "`";
  out += text;
  out += '`';
  return out;
}

bool filled(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

std::string _context_line(std::optional<long long> percent) {
  if (!percent) return "\xF0\x9F\x93\x8A Context: not readable yet";
  return "\xF0\x9F\x93\x8A Context **" + std::to_string(*percent) + "% full** " + contextctl::context_bar(*percent) +
         " \xC2\xB7 " + contextctl::pressure_note(*percent);
}

std::string format_status_report(const StatusReport& r) {
  std::string head = "\xF0\x9F\xA7\xA0 **" + r.harness_label + "** \xC2\xB7 " + code(r.model) + " \xC2\xB7 effort **" +
                     r.effort + "**";
  if (filled(r.provider)) head += " \xC2\xB7 via " + code(*r.provider);
  std::string place = "\xF0\x9F\x93\x81 **" + r.node_label + "**";
  if (!r.thread.empty() && r.thread != access::DEFAULT_THREAD) place += " \xC2\xB7 thread " + code(r.thread);

  std::vector<std::string> lines{
      "**Status**", "", head, place, _context_line(r.context_percent), "\xE2\x8F\xB1 " + r.turn};
  if (r.lock == "locked") lines.push_back("\xF0\x9F\x94\x92 **Locked**");

  std::vector<format::Row> rows;
  if (filled(r.lane)) rows.push_back({"Lane", *r.lane});
  rows.push_back({"Stream", code(r.stream)});
  rows.push_back({"Ack", r.ack});
  rows.push_back({"Persona", filled(r.persona) ? *r.persona : "none"});
  if (r.timeout_policy) {
    rows.push_back({"Timeout", *r.timeout_policy});
  } else if (r.idle_timeout && r.max_timeout) {
    rows.push_back({"Timeout", "idle " + config::format_duration(*r.idle_timeout) + " \xC2\xB7 max " +
                                   config::format_duration(*r.max_timeout)});
  }
  if (filled(r.profile) && *r.profile != "default") rows.push_back({"Bot", code(*r.profile)});
  if (filled(r.lock) && *r.lock != "locked") rows.push_back({"Lock", *r.lock});
  rows.push_back({"Daemon", "up \xC2\xB7 " + code(r.version)});

  lines.push_back("");
  lines.push_back(format::markdown_table({"Field", "Value"}, rows));
  std::string card;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) card += "\n";
    card += lines[i];
  }
  return card;
}

std::pair<std::string, std::optional<std::string>> vardeko_lane_line() {
  auto snapshot = config::vardeko_lane_snapshot();
  std::string source = snapshot.mode() == "credits" ? "Vardeko credits" : "your OpenRouter key";
  std::string line = code(snapshot.mode()) + " \xE2\x80\x94 " + source;
  if (!snapshot.fallback()) return {line, std::nullopt};
  return {line + " \xC2\xB7 \xE2\x9A\xA0\xEF\xB8\x8F no key",
          "\xE2\x9A\xA0\xEF\xB8\x8F The " + code(snapshot.mode()) +
              " lane has no key on this Mac, so Vardeko turns run on the harness's own credentials instead. Set "
              "the lane up in the Vardeko app, or `vardeko lane set-key`."};
}

std::optional<std::string> _vardeko_binary_refusal() {
  auto found = config::resolve_harness_bin("orv");
  if (!found || !found->path || found->path->empty()) return std::nullopt;
  if (orvcaps::supports_machine_contract(*found->path)) return std::nullopt;
  return "\xE2\x9A\xA0\xEF\xB8\x8F This Vardeko harness binary is too old \xE2\x80\x94 " + code(*found->path) +
         " (found via " + found->source + ") has no `run --json`. Update it, or " + std::string(REINSTALL_BUNDLED) +
         ".";
}

std::optional<std::string> _vardeko_binary_warning() {
  auto refusal = _vardeko_binary_refusal();
  if (!refusal) return std::nullopt;
  std::string text = *refusal;
  for (auto at = text.find(REINSTALL_BUNDLED); at != std::string::npos;
       at = text.find(REINSTALL_BUNDLED, at + REINSTALL_IN_SETTINGS.size())) {
    text.replace(at, REINSTALL_BUNDLED.size(), REINSTALL_IN_SETTINGS);
  }
  return text;
}

std::optional<std::string> _join_warnings(const std::vector<std::optional<std::string>>& warnings) {
  std::optional<std::string> joined;
  for (const auto& warning : warnings) {
    if (!filled(warning)) continue;
    joined = joined ? *joined + "\n\n" + *warning : *warning;
  }
  return joined;
}

}  // namespace vardeko::processor
