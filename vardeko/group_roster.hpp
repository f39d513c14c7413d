#pragma once
// The bot answers in a Telegram group only while the group's real membership
// matches the group's grant: every listed member is in the group and nobody
// else is, apart from ignored bots and the bot itself. The check asks
// Telegram and keeps each group's answer for ten minutes.
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vardeko::telegram {
class TelegramClient;
}

namespace vardeko::group_roster {

// Member statuses that count as being in the group.
inline constexpr std::array<std::string_view, 4> PRESENT = {"creator", "administrator", "member", "restricted"};
// Seconds a cached answer is reused.
inline constexpr double TTL_S = 600.0;

inline constexpr std::string_view OK_LABEL = "ok";
inline constexpr std::string_view MISMATCH_LABEL = "roster-mismatch";

// (ok, label): (true, "ok"), (false, "roster-mismatch") or
// (false, "roster-mismatch n=<count minus expected>").
using Answer = std::pair<bool, std::string>;
// Member id -> its status, in the order asked.
using Statuses = std::vector<std::pair<long long, std::string>>;

struct MatchArgs {
  long long count = 0;
  Statuses listed{};
  Statuses ignored{};
};
// Whether a group of `count` people holds exactly the listed members, the
// present ignored bots and the bot.
Answer matches(const MatchArgs& args);

// Answers per chat, reused for TTL_S seconds unless forced.
class Cache {
 public:
  // `clock` gives seconds; the machine's monotonic clock when empty.
  explicit Cache(std::function<double()> clock = {});

  struct GetOptions {
    bool force = false;
    // The fresh answer; any exception it throws is a mismatch.
    std::function<Answer()> fetch{};
  };
  Answer get(long long chat_id, const GetOptions& options);
  // The last stored label of the chat, whatever its age.
  std::optional<std::string> label(long long chat_id) const;

 private:
  struct Row {
    double at;
    bool ok;
    std::string label;
  };
  std::function<double()> _clock;
  std::map<long long, Row> _rows;
};

struct CheckOptions {
  std::vector<long long> members{};
  std::vector<long long> ignore_bots{};
  bool force = false;
};

// The roster of one bot's groups, read through its Telegram client. Used on
// the one thread that authorizes the bot's messages.
class TelegramRoster {
 public:
  explicit TelegramRoster(std::shared_ptr<telegram::TelegramClient> client, std::function<double()> clock = {});
  virtual ~TelegramRoster() = default;

  // Never throws for a failed lookup: that is (false, "roster-mismatch").
  virtual Answer check(long long chat_id, const CheckOptions& options);
  std::optional<std::string> label(long long chat_id) const { return _cache.label(chat_id); }

 private:
  std::shared_ptr<telegram::TelegramClient> _client;
  Cache _cache;
};

}  // namespace vardeko::group_roster
