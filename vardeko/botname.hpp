#pragma once
// The bot's Telegram display name as the chat changes it: how the new name is
// taken out of "/bot rename <name>" or "/name <name>" and checked, the rename
// itself through a reader and a writer of the name, the one lock per bot that
// keeps name and picture changes of a bot apart, the chat replies, and the
// texts that make names and failures fit a reply or a log line.
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vardeko::botname {

// The longest display name, in code points after trimming.
inline constexpr std::size_t MAX_NAME = 64;

// A rename command that cannot be carried out; the message is the code:
// "empty", "control", "long", "usage-bot" or "usage-name".
class NameRejected : public std::runtime_error {
 public:
  explicit NameRejected(std::string code) : std::runtime_error(code), code(std::move(code)) {}
  std::string code;
};

// What one rename did.
struct RenameResult {
  std::string code{};                   // "ok", "busy", "unconfirmed", "refused"
  std::optional<std::string> prior{};   // the name before; none when reading it failed
  std::optional<std::string> name{};    // the name asked for
  std::optional<std::string> current{};  // the name in force afterwards, as far as known
  std::string detail{};                 // a scrubbed failure text, or empty

  bool operator==(const RenameResult&) const = default;
};

// The trimmed name; NameRejected "empty", "control" or "long".
std::string validate_name(std::string_view raw);
// The validated name of a /name (command "name") or /bot rename (any other
// command) message; NameRejected "usage-name", "usage-bot", "control", "long".
std::string parse(std::string_view command, std::string_view text);
// Whether the name holds a character of the categories Cc, Zl or Zp.
bool _has_control(std::string_view name);

// One plain lock per bot profile, made on first use and kept for the gate's
// life; a rename and a picture change of one bot hold it around Telegram.
class RenameGate {
 public:
  RenameGate() = default;
  RenameGate(const RenameGate&) = delete;
  RenameGate& operator=(const RenameGate&) = delete;
  std::mutex& lock_for(const std::string& profile);

 private:
  std::mutex _guard;
  std::map<std::string, std::unique_ptr<std::mutex>> _locks;
};

struct ApplyOptions {
  std::function<std::string()> read_name{};
  std::function<void(const std::string&)> write_name{};
};

// Changes the name through the two callables and tells what happened; every
// ordinary failure of theirs becomes a result.
RenameResult apply(const std::string& name, const ApplyOptions& options);
// Whether a failure shows Telegram's rate limit.
bool _busy(const std::exception& error);

struct ReplyOptions {
  std::optional<std::string> name{};
  std::optional<std::string> current{};
};
// The chat reply of a rename or rejection code.
std::string user_reply(std::string_view code, const ReplyOptions& options = {});

// The name escaped for a Markdown reply, between “ and ”.
std::string quote(std::string_view name);
// "-" for none or empty, else collapsed to one line of at most 80 code points.
std::string one_line(const std::optional<std::string>& value);
// A failure's text with Bot API paths and bot tokens masked, on one line, at
// most 180 code points.
std::string scrub(const std::exception& error);
std::string scrub(std::string_view text);

}  // namespace vardeko::botname
