// The bot rename command: /bot rename <name> and /name <name> change the
// bot's Telegram display name, one change of a bot at a time.
#include <mutex>

#include "vardeko/access/reach.hpp"
#include "vardeko/botname.hpp"
#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::processor {

namespace {

std::string id_text(const UserId& id) {
  if (const auto* number = std::get_if<long long>(&id)) return std::to_string(*number);
  return std::get<std::string>(id);
}

}  // namespace

void MessageProcessor::_audit_rename(const AuthContext& ctx, std::string_view outcome,
                                     const std::optional<std::string>& prior,
                                     const std::optional<std::string>& attempt, std::string_view detail) {
  std::string line = _profile + " bot-rename user=" + id_text(ctx.user_id) + " outcome=" + std::string(outcome) +
                     " prior=" + botname::one_line(prior) + " attempt=" + botname::one_line(attempt);
  if (!detail.empty()) line += " reason=" + std::string(detail);
  _log_event(line);
}

std::string MessageProcessor::_handle_bot_rename(std::string_view text, const AuthContext& ctx,
                                                 std::string_view command) {
  if (ctx.group_chat_id) return "dropped:group-command";
  if (!is_port("telegram")) {
    _send(ctx, botname::user_reply("unavailable"));
    return "command:bot:unavailable";
  }
  if (!access::can_rename(ctx)) {
    _send(ctx, botname::user_reply("forbidden"));
    _audit_rename(ctx, "denied", std::nullopt, std::nullopt);
    return "command:bot:forbidden";
  }
  std::string name;
  try {
    name = botname::parse(command, text);
  } catch (const botname::NameRejected& rejected) {
    _send(ctx, botname::user_reply(rejected.code));
    return "command:bot:" + rejected.code;
  }
  auto* telegram = dynamic_cast<channels::telegram::TelegramChannelAdapter*>(_port.get());
  auto port_missing = [] { return vardeko::telegram::TelegramError("this channel port cannot rename the bot"); };
  botname::RenameResult result;
  {
    std::lock_guard change(_rename_gate.lock_for(_profile));
    result = botname::apply(name, {.read_name =
                                       [&]() -> std::string {
                                         if (!telegram) throw port_missing();
                                         return telegram->get_bot_name();
                                       },
                                   .write_name =
                                       [&](const std::string& value) {
                                         if (!telegram) throw port_missing();
                                         telegram->set_bot_name(value);
                                       }});
  }
  _send(ctx, botname::user_reply(result.code, {.name = result.name, .current = result.current}));
  _audit_rename(ctx, result.code, result.prior, result.name, result.detail);
  return result.code == "ok" ? "command:bot" : "command:bot:" + result.code;
}

}  // namespace vardeko::processor
