#include "vardeko/polloutage.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/files.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::polloutage {

namespace {

struct Watch {
  std::set<std::string, std::less<>> enabled{};
  std::map<std::string, std::optional<double>, std::less<>> failing_since{};
  std::optional<double> last_notice{};
};

std::mutex& lock() {
  static std::mutex m;
  return m;
}

Watch& watch() {
  static Watch w;
  return w;
}

thread_local bool not_remembered = false;

}  // namespace

void _note_not_remembered() { not_remembered = true; }

std::optional<std::string> configured_alerts_profile() {
  auto text = platform::files::read_text_or_none(config::state_paths().SEND_PROFILE_FILE);
  if (!text) return std::nullopt;
  auto first = text->find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  std::string slug = text->substr(first, text->find_last_not_of(" \t\r\n\f\v") - first + 1);
  try {
    profiles::validate_slug(slug);
  } catch (const profiles::ProfileError&) {
    return std::nullopt;
  }
  return slug;
}

std::string deliver() {
  not_remembered = false;
  if (!configured_alerts_profile()) return "skipped";
  // The confirmed single-request send the alert goes out with is not part of
  // the Telegram client yet: until it is, an alert that should go out has
  // not, and says so.
  return "failed";
}

void configure(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> held(lock());
  Watch& w = watch();
  std::map<std::string, std::optional<double>, std::less<>> since;
  for (const auto& name : names) {
    auto it = w.failing_since.find(name);
    since[name] = it == w.failing_since.end() ? std::nullopt : it->second;
  }
  w.enabled = {names.begin(), names.end()};
  w.failing_since = std::move(since);
}

void reset() {
  std::lock_guard<std::mutex> held(lock());
  watch() = Watch{};
}

void mark_ok(std::string_view name, double /*now*/) {
  std::lock_guard<std::mutex> held(lock());
  Watch& w = watch();
  if (auto it = w.failing_since.find(name); w.enabled.contains(name) && it != w.failing_since.end())
    it->second.reset();
}

std::vector<std::string> mark_fail(std::string_view name, double now, const FailOptions& options) {
  {
    std::lock_guard<std::mutex> held(lock());
    Watch& w = watch();
    if (!w.enabled.contains(name)) return {};
    auto& since = w.failing_since[std::string(name)];
    if (!since) since = now;
    double started = 0;
    for (const auto& [bot, first] : w.failing_since) {
      if (!first) return {};
      started = std::max(started, *first);
    }
    const auto& settings = config::transport();
    if (now - started < static_cast<double>(settings.OUTAGE_SECONDS)) return {};
    if (w.last_notice && now - *w.last_notice < static_cast<double>(settings.OUTAGE_REPEAT_SECONDS)) return {};
    w.last_notice = now;
  }
  std::vector<std::string> lines;
  if (options.log) {
    options.log(std::string(OUTAGE_LINE));
  } else {
    lines.emplace_back(OUTAGE_LINE);
  }
  not_remembered = false;
  std::string outcome = options.deliver ? options.deliver() : std::string("skipped");
  if (outcome == "failed") {
    lines.emplace_back(ALERT_FAILED_LINE);
  } else if (not_remembered) {
    lines.emplace_back(ALERT_NOT_REMEMBERED_LINE);
  }
  return lines;
}

}  // namespace vardeko::polloutage
