#include "vardeko/outbound_delivery.hpp"

#include "vardeko/errors.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::outbound_delivery {

using external_delivery::DeliveryOrigin;
using telegram::TelegramMessageKind;

namespace {

template <class V>
const V* find(const std::optional<ByMessage<V>>& map, long long message_id) {
  if (!map) return nullptr;
  auto found = map->find(message_id);
  return found == map->end() ? nullptr : &found->second;
}

voice_delivery::Metadata ledger_metadata(const voice::RecognitionResult& result) {
  voice_delivery::Metadata metadata;
  for (const auto& [key, value] : result.metadata()) metadata[key] = value;
  return metadata;
}

// Binds every voice note that has a scope; the first refusal or failure
// ends the recording with its reason.
std::optional<std::string> bind_voice_notes(const OutboundDeliveryResult& result,
                                            const external_delivery::Destination& destination,
                                            const std::optional<ByMessage<voice::RecognitionResult>>& recognition,
                                            const FinalizeOptions& options) {
  std::optional<std::string> error;
  try {
    for (const auto& message : result.confirmed) {
      if (message.kind != TelegramMessageKind::VOICE) continue;
      const voice_delivery::ContextScope* scope = find(options.context_scopes, message.message_id);
      if (!scope) continue;
      voice_delivery::BindOptions bind{.delivered_at = message.delivered_at};
      if (const std::string* id = find(options.operation_ids, message.message_id)) bind.operation_id = *id;
      if (const voice_media::VoiceText* said = find(options.spoken, message.message_id)) {
        bind.spoken_text = said->text;
        bind.spoken_source = said->source;
      }
      if (const voice::RecognitionResult* heard = find(recognition, message.message_id)) {
        bind.recognition = ledger_metadata(*heard);
      }
      if (!voice_delivery::bind_context(destination, message.message_id, *scope, bind)) {
        error = std::string(RESET_DURING_PREPARATION_MESSAGE);
      }
    }
  } catch (const voice_delivery::VoiceOperationError& failure) {
    error = failure.what();
  } catch (const external_delivery::StorageError& failure) {
    error = failure.what();
  } catch (const ValueError& failure) {
    error = failure.what();
  }
  return error;
}

}  // namespace

std::optional<std::string> OutboundDeliveryResult::context_note() const {
  if (!recording_error) return std::nullopt;
  return std::string(RECORDING_FAILED_NOTE) + *recording_error;
}

OutboundDeliveryResult finalize_report(const telegram::TelegramSendReport& report, const FinalizeOptions& options) {
  if (!options.origin || (*options.origin != DeliveryOrigin::CLI && *options.origin != DeliveryOrigin::ALERT)) {
    throw ValueError(std::string(ORIGIN_MESSAGE));
  }
  OutboundDeliveryResult result{.confirmed = report.confirmed, .send_error = report.error};
  std::optional<ByMessage<voice::RecognitionResult>> recognition = options.recognition;
  if (options.destination && !result.confirmed.empty()) {
    // The voice settings may have changed since the note was recognised.
    if (recognition) {
      for (auto& [id, heard] : *recognition) heard = voice::current(heard, {.profile = options.destination->profile});
    }
    result.recording_error = bind_voice_notes(result, *options.destination, recognition, options);
  }
  for (const auto& message : result.confirmed) {
    if (message.kind != TelegramMessageKind::VOICE) continue;
    if (const voice::RecognitionResult* heard = find(recognition, message.message_id)) {
      result.recognition.emplace_back(message.message_id, *heard);
    }
  }
  return result;
}

}  // namespace vardeko::outbound_delivery

namespace vardeko::outbound_delivery {

OutboundDeliveryResult deliver(telegram::TelegramClient& client, long long chat_id, const OutboundPlan& plan,
                               const DeliverOptions& options) {
  if (!options.origin) throw ValueError(std::string(ORIGIN_MESSAGE));
  std::vector<telegram::ConfirmedTelegramMessage> confirmed;
  std::exception_ptr error;
  for (const TextSend& step : plan.steps) {
    telegram::TelegramSendReport sent = client.send_message_report(chat_id, step.text);
    for (const auto& message : sent.confirmed) confirmed.push_back(message);
    if (sent.error) {
      error = sent.error;
      break;
    }
  }
  return finalize_report(telegram::TelegramSendReport(std::move(confirmed), error),
                         {.destination = options.destination, .origin = options.origin});
}

}  // namespace vardeko::outbound_delivery
