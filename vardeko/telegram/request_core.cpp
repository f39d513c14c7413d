// Every Bot API call ends here: a form-encoded POST, the attempts of the
// retry policy, and one exchange whose reply (or failure) becomes a result or
// a typed error.
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/json_reader.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/telegram/voice_retry.hpp"

namespace vardeko::telegram {

namespace {

using platform::http::HttpStatusError;

// A reply body that is no UTF-8 or no JSON.
class UnreadableBody : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json parse_reply(const std::string& body) {
  if (auto bad = platform::utf8::first_invalid(body)) {
    throw UnreadableBody("invalid UTF-8 at byte " + std::to_string(*bad));
  }
  try {
    // A repeated key keeps its last value, as JSON readers commonly do.
    return platform::json::loads(body, {.object_builder = [](platform::json::Members&& members) {
                                          Json object = Json::object();
                                          for (auto& [key, value] : members) object[key] = std::move(value);
                                          return object;
                                        }});
  } catch (const platform::json::JsonReadError& e) {
    throw UnreadableBody(e.what());
  }
}


// A JSON value as a message shows it: text as it is, anything else as JSON.
std::string text_form(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return platform::json::dumps(value, {.ensure_ascii = false});
}

bool is_integer(const Json& value) { return value.is_number_integer(); }  // booleans and fractions are not

}  // namespace

double _retry_after_seconds(const HttpStatusError& error) {
  std::optional<std::string> header = platform::http::find_header(error.headers(), "Retry-After");
  if (!header) return RETRY_AFTER_DEFAULT;
  std::optional<double> value = _parse_float(*header);
  if (!value) return RETRY_AFTER_DEFAULT;
  if (std::isnan(*value)) return RETRY_AFTER_MAX;
  return std::max(0.0, std::min(RETRY_AFTER_MAX, *value));
}

Json TelegramClient::_api(std::string_view method, const FormFields& params, const ApiOptions& options) {
  PreparedRequest request{.url = _method_url(method), .method = "POST", .body = _form_encode(params)};
  return _post(request, method, options.socket_timeout, {.kind = options.kind});
}

Json TelegramClient::_post(const PreparedRequest& request, std::string_view method,
                           std::optional<double> socket_timeout, const PostOptions& options) {
  const double timeout = socket_timeout && *socket_timeout != 0 ? *socket_timeout : static_cast<double>(_timeout);
  const bool poll = options.kind == "poll";
  const bool voice = method == "sendVoice";
  const int send_tries = poll ? 1 : SEND_TRIES;
  std::exception_ptr last_http;
  for (int attempt = 0; attempt < send_tries; ++attempt) {
    if (voice && voice_media::_cancelled(options.cancel)) throw VoiceNotSubmitted(VOICE_CANCELLED_BEFORE_UPLOAD);
    const bool last = attempt == send_tries - 1;
    try {
      return _post_once(request, method, timeout, options.kind);
    } catch (const HttpStatusError& error) {
      last_http = std::current_exception();
      if (poll || error.status() != 429 || last) break;
      if (voice) {
        std::optional<double> delay = _voice_retry_after_seconds(error);
        if (!delay) break;
        _voice_retry_pause(*delay, options.cancel, _clock_ref());
      } else {
        _clock_ref().sleep(_retry_after_seconds(error));
      }
    } catch (const TransientTelegramError&) {
      if (poll || voice || last) throw;
      _clock_ref().sleep(HTML_SEND_RETRY_DELAY);
    }
  }
  if (!last_http) throw TelegramError(std::string(method) + " failed");
  try {
    std::rethrow_exception(last_http);
  } catch (const HttpStatusError& error) {
    std::string description = error.what();
    try {
      Json decoded = parse_reply(error.body());
      if (decoded.is_object() && decoded.contains("description") && !decoded["description"].is_null()) {
        description = text_form(decoded["description"]);
      }
    } catch (const UnreadableBody&) {
    }
    const std::string message = std::string(method) + " failed: " + description;
    const int status = error.status();
    if (voice) {
      if (status >= 400 && status <= 499) _throw_with_cause<VoiceRejected>(message);
      _throw_with_cause<VoiceDeliveryUnknown>(message);
    }
    if (status == 429 || (status >= 500 && status <= 599)) _throw_with_cause<TransientTelegramError>(message);
    _throw_with_cause<TelegramError>(message);
  }
}

Json TelegramClient::_post_once(const PreparedRequest& request, std::string_view method, double timeout,
                                std::string_view kind) {
  const std::string name(method);
  Json reply;
  try {
    BodyResponse response = _open_request(request, timeout, kind);
    reply = parse_reply(response.read());
  } catch (const HttpStatusError&) {
    throw;
  } catch (const platform::http::TransportError& failure) {
    _throw_with_cause<TransientTelegramError>(name + " transport error: " + failure.reason());
  } catch (const platform::http::SocketError& failure) {
    _throw_with_cause<TransientTelegramError>(name + " socket error: " + failure.what());
  } catch (const UnreadableBody& failure) {
    _throw_with_cause<TelegramError>(name + " returned an unreadable body: " + failure.what());
  }

  const bool is_object = reply.is_object();
  if (method == "sendVoice") {
    const bool ok_true = is_object && reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>();
    if (!ok_true) {
      if (is_object && reply.contains("ok") && reply["ok"].is_boolean() && !reply["ok"].get<bool>() &&
          reply.contains("error_code") && is_integer(reply["error_code"])) {
        const long long code = reply["error_code"].get<long long>();
        if (code >= 400 && code <= 499) {
          throw VoiceRejected("sendVoice explicitly refused by Telegram (error " + std::to_string(code) + ")");
        }
      }
      throw VoiceDeliveryUnknown(VOICE_AMBIGUOUS_MESSAGE);
    }
  }
  if (!is_object || !reply.contains("ok") || !_truthy(reply["ok"])) {
    const std::string description =
        is_object && reply.contains("description") ? text_form(reply["description"]) : text_form(reply);
    throw TelegramError(name + " returned not-ok: " + description);
  }
  _watch_success(platform::http::parse_url(request.url).host);
  return reply.contains("result") ? reply["result"] : Json();
}

bool _truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<long long>() != 0;
    case Json::value_t::number_unsigned: return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

}  // namespace vardeko::telegram
