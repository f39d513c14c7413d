#include "vardeko/telegram/confirmations.hpp"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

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

namespace {

using Json = nlohmann::ordered_json;

// A positive JSON integer (no boolean, no fraction) that fits 64 bits.
std::optional<long long> positive_integer(const Json& response, const char* key) {
  if (!response.contains(key)) return std::nullopt;
  const Json& value = response[key];
  if (value.is_number_unsigned()) {
    if (value.get<unsigned long long>() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      return std::nullopt;
    }
    return value.get<long long>() > 0 ? std::optional<long long>(value.get<long long>()) : std::nullopt;
  }
  if (value.is_number_integer() && value.get<long long>() > 0) return value.get<long long>();
  return std::nullopt;
}

}  // namespace

TelegramMessageKind _confirmed_kind(const Json& response) {
  std::vector<TelegramMessageKind> found;
  for (TelegramMessageKind candidate : CONFIRMED_MEDIA_KINDS) {
    const std::string key(value(candidate));
    if (!response.contains(key)) continue;
    const Json& content = response[key];
    const bool valid = candidate == TelegramMessageKind::PHOTO ? content.is_array() && !content.empty()
                                                               : content.is_object() && !content.empty();
    if (!valid) throw TelegramError("Telegram returned an invalid " + key + " send confirmation");
    found.push_back(candidate);
  }
  if (found.size() > 1) throw TelegramError("Telegram returned an ambiguous media send confirmation");
  return found.empty() ? TelegramMessageKind::TEXT : found.front();
}

ConfirmedTelegramMessage confirmed_message(const Json& response) {
  if (!response.is_object()) throw TelegramError("Telegram returned an unreadable send confirmation");
  std::optional<long long> message_id = positive_integer(response, "message_id");
  if (!message_id) throw TelegramError("Telegram returned a send confirmation without a message id");
  std::optional<long long> delivered_at = positive_integer(response, "date");
  if (!delivered_at) throw TelegramError("Telegram returned a send confirmation without a valid date");
  if (*delivered_at > MAX_DELIVERED_AT) throw TelegramError("Telegram returned a send confirmation with an invalid date");
  TelegramMessageKind kind = _confirmed_kind(response);
  std::optional<std::string> content;
  if (kind == TelegramMessageKind::TEXT) {
    if (!response.contains("text") || !response["text"].is_string()) {
      throw TelegramError("Telegram returned a text confirmation without text");
    }
    content = response["text"].get<std::string>();
  } else if (response.contains("caption")) {
    if (!response["caption"].is_string()) {
      throw TelegramError("Telegram returned a media confirmation with an invalid caption");
    }
    content = response["caption"].get<std::string>();
  }
  try {
    return ConfirmedTelegramMessage(*message_id, *delivered_at, kind, std::move(content));
  } catch (const ValueError& refusal) {
    throw TelegramError(std::string("Telegram returned an invalid send confirmation: ") + refusal.what());
  }
}

TelegramSendReport confirmed_send_report(const std::vector<Json>& responses, std::exception_ptr error) {
  std::vector<ConfirmedTelegramMessage> confirmed;
  std::exception_ptr confirmation_error;
  for (const Json& response : responses) {
    try {
      confirmed.push_back(confirmed_message(response));
    } catch (const TelegramError&) {
      confirmation_error = std::current_exception();
      break;
    }
  }
  return TelegramSendReport(std::move(confirmed), error ? error : confirmation_error);
}

TelegramSendReport confirmed_send_report(const Json& responses, std::exception_ptr error) {
  if (responses.is_object()) return confirmed_send_report(std::vector<Json>{responses}, error);
  if (responses.is_array()) return confirmed_send_report(std::vector<Json>(responses.begin(), responses.end()), error);
  return confirmed_send_report(std::vector<Json>{}, error);
}

}  // namespace vardeko::telegram
