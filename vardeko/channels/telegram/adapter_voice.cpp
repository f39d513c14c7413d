// Native voice notes: one ledger operation per send, so that a retried send
// never reaches a chat twice. The audio is checked and recognised, the
// upload is submitted once and must come back as a native voice message;
// an upload whose outcome cannot be known leaves the operation "unknown"
// until it is reconciled.
#include <nlohmann/json.hpp>

#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/channels/telegram/normalize.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/outbound_delivery.hpp"
#include "vardeko/telegram/client.hpp"
#include "vardeko/telegram/confirmations.hpp"
#include "vardeko/telegram/errors.hpp"

namespace vardeko::channels::telegram {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using vardeko::telegram::ConfirmedTelegramMessage;
using vardeko::telegram::TelegramError;
using vardeko::telegram::TelegramMessageKind;
using vardeko::telegram::VoiceDeliveryUnknown;
using vardeko::telegram::VoiceNotSubmitted;

namespace {

// A policy refusal that keeps the failure it replaces as its cause.
class PolicyErrorWithCause final : public base::ChannelPolicyError, public std::nested_exception {
 public:
  explicit PolicyErrorWithCause(const std::string& message) : ChannelError(message), ChannelPolicyError(message) {}
};

voice_delivery::Metadata media_facts(const voice_media::VoiceMetadata& facts) {
  voice_delivery::Metadata metadata{{"codec", facts.codec}, {"container", facts.container}, {"size", facts.size}};
  if (facts.duration) {
    metadata["duration"] = *facts.duration;
  } else {
    metadata["duration"] = nullptr;
  }
  return metadata;
}

voice_delivery::Metadata recognition_facts(const voice::RecognitionResult& result) {
  voice_delivery::Metadata metadata;
  for (const auto& [key, value] : result.metadata()) metadata[key] = value;
  return metadata;
}

// Marks the operation failed at `stage` while a failure passes; a ledger
// failure of its own must not hide the original one.
void mark_failed(voice_delivery::Operation& op, std::string_view stage) {
  try {
    op.fail(stage);
  } catch (const voice_delivery::VoiceOperationError&) {
  }
}

// The confirmed native voice message of Telegram's answer; anything else
// leaves the delivery uncertain.
ConfirmedTelegramMessage confirmed_voice(const Json& message, const std::string& operation_id) {
  try {
    ConfirmedTelegramMessage confirmed = vardeko::telegram::confirmed_message(message);
    if (confirmed.kind != TelegramMessageKind::VOICE) throw TelegramError(VOICE_NATIVE_CONFIRMATION_MISSING);
    return confirmed;
  } catch (const TelegramError&) {
    vardeko::telegram::_throw_with_cause<VoiceDeliveryUnknown>(std::string(VOICE_RECEIPT_MISSING_PREFIX) +
                                                               operation_id);
  }
}

}  // namespace

VoiceDelivery TelegramChannelAdapter::send_voice(const base::ChannelAddress& address, const fs::path& path,
                                                 const VoiceSendOptions& options) {
  if (address.conversation_kind != "private") throw base::ChannelPolicyError(std::string(VOICE_PRIVATE_ONLY_MESSAGE));
  if (!options.data) throw base::ChannelPolicyError(std::string(PINNED_VOICE_MESSAGE));
  if (static_cast<long long>(options.data->size()) > voice_media::MAX_OUTPUT_BYTES) {
    throw base::ChannelPolicyError(std::string(VOICE_TOO_LARGE_MESSAGE));
  }
  const long long chat_id = _chat_id(address);
  const long long bot_id = _client->bot_id();
  if (bot_id <= 0) throw base::ChannelPolicyError(std::string(VOICE_BOT_IDENTITY_MESSAGE));
  std::optional<long long> topic;
  if (options.topic_id && !options.topic_id->empty()) topic = _decode_id(*options.topic_id);
  std::optional<long long> reply;
  if (options.reply_to && !options.reply_to->empty()) reply = _decode_id(*options.reply_to);
  const external_delivery::Destination destination(_profile, bot_id, chat_id, topic);
  const std::string& operation_id = options.operation_id;

  try {
    auto scope = voice_delivery::operation(destination, operation_id);
    voice_delivery::Operation& op = *scope;
    if (op.confirmed()) {
      return VoiceDelivery{.message = voice_delivery::receipt_json(*op.receipt), .replayed = true};
    }
    const voice_delivery::ContextScope context =
        voice_delivery::capture_scope(destination, options._context_scope.value_or(voice_delivery::CaptureOptions{}));

    voice_media::PreparedVoice prepared;
    try {
      prepared = voice_media::_prepare_voice(options.data, {.cancel = options.cancel});
    } catch (const voice_media::VoiceMediaError&) {
      mark_failed(op, "conversion");
      throw;
    } catch (const OSError&) {
      mark_failed(op, "conversion");
      throw;
    } catch (const base::ChannelPolicyError&) {
      mark_failed(op, "conversion");
      throw;
    }
    op.record("normalized", media_facts(prepared.metadata));
    const voice::RecognitionResult heard =
        voice::recognize(prepared.data, {.supplied = options.spoken, .cancel = options.cancel, .profile = _profile});
    op.record("normalized", recognition_facts(heard));

    try {
      std::unique_ptr<base::ScopedGuard> guard;
      if (options._upload_guard) guard = options._upload_guard();
      if (heard.status == "cancelled" || voice_media::_cancelled(options.cancel)) {
        throw base::ChannelPolicyError(std::string(VOICE_CANCELLED_MESSAGE));
      }
      op.submitting();
      Json message;
      try {
        message = _client->_send_prepared_voice(
            chat_id, path, &prepared,
            {.reply_to_message_id = reply, .message_thread_id = topic, .cancel = options.cancel});
      } catch (const VoiceNotSubmitted&) {
        mark_failed(op, "upload");
        throw;
      } catch (...) {
        vardeko::telegram::_throw_with_cause<VoiceDeliveryUnknown>(std::string(VOICE_UPLOAD_UNCERTAIN_PREFIX) +
                                                                   operation_id);
      }
      const ConfirmedTelegramMessage confirmed = confirmed_voice(message, operation_id);

      const voice::RecognitionResult refreshed = voice::current(heard, {.profile = _profile});
      for (auto& [key, value] : recognition_facts(refreshed)) op.metadata[key] = value;
      op.confirm(confirmed.message_id, {.duration = prepared.metadata.duration});

      VoiceDelivery delivered{.message = message, .recognition = refreshed, .scope = context};
      if (options.remember_context) {
        const long long id = confirmed.message_id;
        std::optional<outbound_delivery::ByMessage<voice_media::VoiceText>> spoken;
        if (options.spoken) spoken = outbound_delivery::ByMessage<voice_media::VoiceText>{{id, *options.spoken}};
        const outbound_delivery::OutboundDeliveryResult recorded = outbound_delivery::finalize_report(
            vardeko::telegram::TelegramSendReport({confirmed}),
            {.destination = destination,
             .origin = external_delivery::DeliveryOrigin::ALERT,
             .spoken = std::move(spoken),
             .recognition = outbound_delivery::ByMessage<voice::RecognitionResult>{{id, refreshed}},
             .context_scopes = outbound_delivery::ByMessage<voice_delivery::ContextScope>{{id, context}},
             .operation_ids = outbound_delivery::ByMessage<std::string>{{id, operation_id}}});
        if (std::optional<std::string> note = recorded.context_note(); note && !note->empty()) {
          delivered.context_note = std::move(note);
        }
      }
      return delivered;
    } catch (...) {
      // Nothing was submitted: the guard refused, or the send was cancelled.
      if (op.state == "normalized") mark_failed(op, "authorization");
      throw;
    }
  } catch (const voice_delivery::VoiceOperationError& error) {
    throw PolicyErrorWithCause(error.what() + std::string(OPERATION_SUFFIX) + operation_id);
  } catch (const voice_media::VoiceMediaError& error) {
    throw PolicyErrorWithCause(error.what() + std::string(OPERATION_SUFFIX) + operation_id);
  } catch (const external_delivery::StorageError& error) {
    throw PolicyErrorWithCause(error.what() + std::string(OPERATION_SUFFIX) + operation_id);
  }
}

}  // namespace vardeko::channels::telegram
