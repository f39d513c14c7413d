#include "vardeko/group_roster.hpp"

#include <algorithm>
#include <chrono>

#include "vardeko/telegram/client.hpp"

namespace vardeko::group_roster {

namespace {

bool _present(std::string_view status) { return std::find(PRESENT.begin(), PRESENT.end(), status) != PRESENT.end(); }

double _monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One entry per id: a repeated id keeps its first place and its last status.
void _put(Statuses& statuses, long long id, std::string status) {
  for (auto& [known, value] : statuses) {
    if (known == id) {
      value = std::move(status);
      return;
    }
  }
  statuses.emplace_back(id, std::move(status));
}

}  // namespace

Answer matches(const MatchArgs& args) {
  for (const auto& [id, status] : args.listed) {
    if (!_present(status)) return {false, std::string(MISMATCH_LABEL)};
  }
  long long present_bots = std::count_if(args.ignored.begin(), args.ignored.end(),
                                         [](const auto& row) { return _present(row.second); });
  long long expected = static_cast<long long>(args.listed.size()) + present_bots + 1;
  if (args.count != expected) {
    return {false, std::string(MISMATCH_LABEL) + " n=" + std::to_string(args.count - expected)};
  }
  return {true, std::string(OK_LABEL)};
}

Cache::Cache(std::function<double()> clock) : _clock(clock ? std::move(clock) : _monotonic) {}

Answer Cache::get(long long chat_id, const GetOptions& options) {
  double now = _clock();
  if (!options.force) {
    auto it = _rows.find(chat_id);
    if (it != _rows.end() && now - it->second.at < TTL_S) return {it->second.ok, it->second.label};
  }
  Answer answer{false, std::string(MISMATCH_LABEL)};
  try {
    if (options.fetch) answer = options.fetch();
  } catch (const std::exception&) {
    answer = {false, std::string(MISMATCH_LABEL)};
  }
  _rows[chat_id] = Row{now, answer.first, answer.second};
  return answer;
}

std::optional<std::string> Cache::label(long long chat_id) const {
  auto it = _rows.find(chat_id);
  if (it == _rows.end()) return std::nullopt;
  return it->second.label;
}

TelegramRoster::TelegramRoster(std::shared_ptr<telegram::TelegramClient> client, std::function<double()> clock)
    : _client(std::move(client)), _cache(std::move(clock)) {}

Answer TelegramRoster::check(long long chat_id, const CheckOptions& options) {
  return _cache.get(chat_id, Cache::GetOptions{
                                 .force = options.force,
                                 .fetch =
                                     [&] {
                                       MatchArgs args;
                                       args.count = _client->get_chat_member_count(chat_id);
                                       for (long long id : options.members) {
                                         _put(args.listed, id, _client->get_chat_member_status(chat_id, id));
                                       }
                                       for (long long id : options.ignore_bots) {
                                         _put(args.ignored, id, _client->get_chat_member_status(chat_id, id));
                                       }
                                       return matches(args);
                                     },
                             });
}

}  // namespace vardeko::group_roster
