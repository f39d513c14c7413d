#include "vardeko/telegram/confirmations.hpp"

#include <utility>

#include "platform/utf8.hpp"

namespace vardeko::telegram {

std::optional<TelegramMessageKind> message_kind_from_value(std::string_view text) {
  for (TelegramMessageKind kind : TELEGRAM_MESSAGE_KINDS) {
    if (value(kind) == text) return kind;
  }
  return std::nullopt;
}

namespace {

void check(const ConfirmedTelegramMessage& message) {
  if (message.message_id <= 0) throw ValueError(std::string(MESSAGE_ID_MESSAGE));
  if (message.delivered_at <= 0) throw ValueError(std::string(DELIVERED_AT_MESSAGE));
  if (message.delivered_at > MAX_DELIVERED_AT) throw ValueError(std::string(DELIVERED_AT_RANGE_MESSAGE));
  if (value(message.kind).empty()) throw ValueError(std::string(KIND_MESSAGE));
  if (message.kind == TelegramMessageKind::TEXT && !message.content) {
    throw ValueError(std::string(TEXT_CONTENT_MESSAGE));
  }
  if (message.content && !platform::utf8::is_valid(*message.content)) {
    throw ValueError(std::string(CONTENT_UNICODE_MESSAGE));
  }
}

bool holds_telegram_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TelegramError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

ConfirmedTelegramMessage::ConfirmedTelegramMessage(long long message_id_, long long delivered_at_,
                                                   TelegramMessageKind kind_, std::optional<std::string> content_)
    : message_id(message_id_), delivered_at(delivered_at_), kind(kind_), content(std::move(content_)) {
  check(*this);
}

TelegramSendReport::TelegramSendReport(std::vector<ConfirmedTelegramMessage> confirmed_, std::exception_ptr error_)
    : confirmed(std::move(confirmed_)), error(std::move(error_)) {
  if (error && !holds_telegram_error(error)) throw ValueError(std::string(REPORT_ERROR_MESSAGE));
}

}  // namespace vardeko::telegram
