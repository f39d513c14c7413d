// Text replies: cut into pieces, each rendered as Telegram HTML and sent with
// a plain-text fallback; the single-shot send; the chat action.
#include "vardeko/telegram/text.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/format/plain.hpp"
#include "vardeko/format/telegram_html.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::telegram {

namespace {

const std::u32string FENCE = U"```";

std::vector<std::pair<std::size_t, std::size_t>> fence_spans(const std::u32string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t from = 0;
  while (true) {
    std::size_t open = text.find(FENCE, from);
    if (open == std::u32string::npos) return spans;
    std::size_t close = text.find(FENCE, open + 3);
    if (close == std::u32string::npos) {
      spans.emplace_back(open, text.size());
      return spans;
    }
    spans.emplace_back(open, close + 3);
    from = close + 3;
  }
}

bool blank(const std::u32string& text) {
  for (char32_t c : text) {
    if (!platform::unicode::is_space(c)) return false;
  }
  return true;
}

bool blank(std::string_view text) { return blank(platform::utf8::decode(text)); }

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> _fence_spans(std::string_view text) {
  return fence_spans(platform::utf8::decode(text));
}

std::vector<std::string> chunk_text(std::string_view text, long long limit_) {
  if (limit_ < 1) throw ValueError("chunk limit must be positive");
  const std::size_t limit = static_cast<std::size_t>(limit_);
  if (text.empty()) return {};
  std::u32string rest = platform::utf8::decode(text);
  if (rest.size() <= limit) return {std::string(text)};

  std::vector<std::string> chunks;
  while (rest.size() > limit) {
    const std::u32string window = rest.substr(0, limit);
    std::size_t split = window.rfind(U"\n\n");
    if (split == std::u32string::npos || split == 0) split = window.rfind(U'\n');
    if (split == std::u32string::npos || split == 0) split = limit;
    for (const auto& [start, end] : fence_spans(rest)) {
      if (start >= split) break;
      if (start < split && split < end) {
        split = start > 0 ? start : std::min(end, limit);
        break;
      }
    }
    std::u32string head = rest.substr(0, split);
    while (!head.empty() && head.back() == U'\n') head.pop_back();
    if (!head.empty()) chunks.push_back(platform::utf8::encode(head));
    std::size_t next = split;
    while (next < rest.size() && rest[next] == U'\n') ++next;
    rest.erase(0, next);
  }
  if (!blank(rest)) chunks.push_back(platform::utf8::encode(rest));
  return chunks;
}

namespace {

// Fields "reply_parameters" of a valid reply id (above 0), else nothing.
void add_reply(FormFields& fields, std::optional<long long> reply_to_message_id) {
  if (!reply_to_message_id || *reply_to_message_id <= 0) return;
  fields.emplace_back("reply_parameters",
                      platform::json::dumps(nlohmann::ordered_json{{"message_id", *reply_to_message_id}}));
}

}  // namespace

std::vector<Json> TelegramClient::send_message(long long chat_id, std::string_view text, const SendOptions& options) {
  auto [sent, error] = _send_message_attempt(chat_id, text, options);
  if (error) std::rethrow_exception(error);
  return sent;
}

TelegramSendReport TelegramClient::send_message_report(long long chat_id, std::string_view text,
                                                       const SendOptions& options) {
  auto [sent, error] = _send_message_attempt(chat_id, text, options);
  return confirmed_send_report(sent, error);
}

std::pair<std::vector<Json>, std::exception_ptr> TelegramClient::_send_message_attempt(long long chat_id,
                                                                                       std::string_view text,
                                                                                       const SendOptions& options) {
  std::vector<Json> sent;
  try {
    for (const std::string& chunk : chunk_text(text)) {
      if (blank(chunk)) continue;
      const std::string html = format::to_telegram_html(chunk);
      std::vector<std::string> pieces;
      if (static_cast<long long>(platform::utf8::length(html)) > config::MAX_MESSAGE_LEN) {
        pieces = chunk_text(html);  // a piece may now hold an unclosed tag; the ladder sends it plain
      } else {
        pieces = {html};
      }
      for (const std::string& piece : pieces) {
        if (blank(piece)) continue;
        sent.push_back(_send_html_chunk(chat_id, piece, options.reply_to_message_id));
      }
    }
  } catch (const TelegramError&) {
    return {std::move(sent), std::current_exception()};
  }
  return {std::move(sent), nullptr};
}

Json TelegramClient::_send_html_chunk(long long chat_id, std::string_view html,
                                      std::optional<long long> reply_to_message_id) {
  FormFields fields{{"chat_id", std::to_string(chat_id)}, {"text", std::string(html)}, {"parse_mode", "HTML"}};
  add_reply(fields, reply_to_message_id);
  for (int attempt = 0; attempt < HTML_SEND_ATTEMPTS; ++attempt) {
    try {
      return _api("sendMessage", fields);
    } catch (const TelegramError& error) {
      if (_is_parse_error(error)) {
        std::fputs((std::string(HTML_REJECTED_LINE) + error.what() + "\n").c_str(), stderr);
        std::fflush(stderr);
        break;
      }
      if (!_is_transient(error)) throw;
      if (attempt + 1 < HTML_SEND_ATTEMPTS) _clock_ref().sleep(HTML_SEND_RETRY_DELAY);
    }
  }
  FormFields plain{{"chat_id", std::to_string(chat_id)}, {"text", format::html_to_plain(html)}};
  add_reply(plain, reply_to_message_id);
  return _api("sendMessage", plain);
}

Json TelegramClient::send_once(long long chat_id, std::string_view text, const SendOnceOptions& options) {
  PreparedRequest request{.url = _method_url("sendMessage"),
                          .method = "POST",
                          .body = _form_encode({{"chat_id", std::to_string(chat_id)}, {"text", std::string(text)}})};
  return _post_once(request, "sendMessage", options.timeout, "send");
}

void TelegramClient::send_chat_action(long long chat_id, std::string_view action) {
  try {
    _api("sendChatAction", {{"chat_id", std::to_string(chat_id)}, {"action", std::string(action)}});
  } catch (const TelegramError&) {
    // A chat action is a courtesy: its failure changes nothing for the reply.
  }
}

}  // namespace vardeko::telegram
