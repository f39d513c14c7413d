#include "vardeko/polloutage.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/owners.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/external_delivery/destination.hpp"
#include "vardeko/keychain.hpp"
#include "vardeko/outbound_delivery.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/confirmations.hpp"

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

// Set by deliver on the thread whose mark_fail raised the alert: the alert
// went out but was not remembered.
thread_local bool not_remembered = false;

// `text` without white space (of any script) at either end.
std::string strip(const std::string& text) {
  const std::u32string points = platform::utf8::decode(text);
  std::size_t first = 0;
  std::size_t last = points.size();
  while (first < last && platform::unicode::is_space(points[first])) ++first;
  while (last > first && platform::unicode::is_space(points[last - 1])) --last;
  return platform::utf8::encode(std::u32string_view(points).substr(first, last - first));
}

// Sends the alert: the report, or none when no token or no chat was found.
struct Sent {
  profiles::Profile record;
  long long chat;
  telegram::TelegramSendReport report;
};

std::optional<Sent> send_alert(const std::string& slug) {
  profiles::Profile record = profiles::get_profile(slug);
  const std::string token = keychain::get_token(slug, {.timeout = ALERT_TIMEOUT_SECONDS});
  const std::optional<long long> chat = _alert_chat(slug);
  if (token.empty() || !chat) return std::nullopt;
  telegram::TelegramClientOptions options;
  if (record.api_base && !record.api_base->empty()) options.api_base = record.api_base;
  // A client of its own, for this one message: the runners' clients are busy
  // failing, and this one is refused when the credential is no longer current.
  telegram::TelegramClient client(token, std::move(options));
  client.bind_profile(record);
  const telegram::Json result = client.send_once(*chat, ALERT_TEXT, {.timeout = ALERT_TIMEOUT_SECONDS});
  return Sent{std::move(record), *chat, telegram::confirmed_send_report(result)};
}

}  // namespace

void _note_not_remembered() { not_remembered = true; }

std::optional<std::string> configured_alerts_profile() {
  std::string raw;
  try {
    raw = platform::files::read_file(config::state_paths().SEND_PROFILE_FILE);
  } catch (const OSError&) {
    return std::nullopt;  // missing or unreadable: no alerts profile
  }
  if (!platform::utf8::is_valid(raw)) {
    throw DecodeError("the send-profile file is not valid UTF-8");
  }
  std::string slug = strip(raw);
  if (slug.empty()) return std::nullopt;
  try {
    profiles::validate_slug(slug);
  } catch (const profiles::ProfileError&) {
    return std::nullopt;
  }
  return slug;
}

std::optional<long long> _alert_chat(std::string_view slug) {
  if (slug == config::DEFAULT_PROFILE) {
    const std::optional<long long> owner = keychain::get_owner({.timeout = ALERT_TIMEOUT_SECONDS});
    if (owner && *owner > 0) return owner;
  }
  std::vector<long long> owners;
  for (const access::UserId& id : access::owner_ids(slug)) {
    if (const long long* number = std::get_if<long long>(&id); number && *number > 0) owners.push_back(*number);
  }
  if (owners.size() == 1) return owners.front();
  return std::nullopt;
}

std::string deliver() {
  not_remembered = false;
  const std::optional<std::string> slug = configured_alerts_profile();
  if (!slug || slug->empty()) return "skipped";
  std::optional<Sent> sent;
  try {
    if (std::optional<Sent> made = send_alert(*slug)) sent.emplace(std::move(*made));
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    return "failed";
  }
  if (!sent || sent->report.error || sent->report.confirmed.empty()) return "failed";
  try {
    // A profile whose bot id is unknown names no destination to remember.
    if (!sent->record.bot_id) throw ValueError("bot_id must be an integer");
    const outbound_delivery::OutboundDeliveryResult outcome = outbound_delivery::finalize_report(
        sent->report, {.destination = external_delivery::Destination(*slug, *sent->record.bot_id, sent->chat),
                       .origin = external_delivery::DeliveryOrigin::ALERT});
    if (outcome.recording_error) not_remembered = true;
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    not_remembered = true;
  }
  return "sent";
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
    std::optional<double> started;
    for (const auto& [bot, first] : w.failing_since) {
      if (!first) return {};
      started = started ? std::max(*started, *first) : *first;
    }
    const auto& settings = config::transport();
    if (now - *started < static_cast<double>(settings.OUTAGE_SECONDS)) return {};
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
  const std::string outcome = options.deliver ? options.deliver() : std::string("skipped");
  if (outcome == "failed") {
    lines.emplace_back(ALERT_FAILED_LINE);
  } else if (not_remembered) {
    lines.emplace_back(ALERT_NOT_REMEMBERED_LINE);
  }
  return lines;
}

}  // namespace vardeko::polloutage
