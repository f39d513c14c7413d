#pragma once
// The OpenCode completion observer: it watches one OpenCode event stream,
// checks that it is well formed and consistent, keeps the text of the last
// step, and turns what it saw into one "opencode.completed" event with the
// verdict, the reason and the final reply.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::opencode_completion {

inline constexpr std::string_view INCOMPLETE_REPLY =
    "\u26A0\uFE0F The OpenCode turn stopped before a final answer. Send your next message to continue.";
inline constexpr std::size_t _MAX_PARTS = 1024;
inline constexpr long long _MAX_TEXT_BYTES = 4194304;

class Observer {
 public:
  // Takes one parsed event into account.
  void observe(const nlohmann::ordered_json& event);
  // Reports an output line that is not a readable event.
  void invalid_event();
  // The completion event of what was seen so far.
  nlohmann::ordered_json result() const;

  std::optional<std::string> session_id{};
  std::optional<std::string> message_id{};
  bool active = false;
  std::optional<bool> identity_mode{};
  long long epoch = 0;
  std::optional<std::string> start_id{};
  std::optional<std::string> finish{};
  bool failed = false;
  std::string reason{"missing_stop"};
  // Part id -> trimmed text, in the order the ids were first stored.
  std::vector<std::pair<std::string, std::string>> texts{};
  std::map<std::string, std::pair<long long, std::string>> owners{};
  long long text_bytes = 0;

 private:
  void _next(std::optional<std::string> message);
  void _fail(std::string_view why);
};

}  // namespace vardeko::opencode_completion
