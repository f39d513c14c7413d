#pragma once
// Delivery receipts of what the bridge sent: a send report turned into the
// delivery result, with the voice context of every delivered voice note
// bound to its message id in the voice ledger.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/external_delivery/destination.hpp"
#include "vardeko/telegram/confirmations.hpp"
#include "vardeko/voice/recognition.hpp"
#include "vardeko/voice/delivery.hpp"
#include "vardeko/voice/media.hpp"

namespace vardeko::telegram {
class TelegramClient;
}

namespace vardeko::outbound_delivery {

inline constexpr std::string_view ORIGIN_MESSAGE = "origin must be a DeliveryOrigin";
inline constexpr std::string_view RESET_DURING_PREPARATION_MESSAGE = "conversation was reset during voice preparation";
inline constexpr std::string_view RECORDING_FAILED_NOTE = "delivered; context recording failed: ";

// Values per delivered message id.
template <class V>
using ByMessage = std::map<long long, V>;

struct FinalizeOptions {
  std::optional<external_delivery::Destination> destination{};
  // Required: who asked for the delivery.
  std::optional<external_delivery::DeliveryOrigin> origin{};
  std::optional<ByMessage<voice_media::VoiceText>> spoken{};
  std::optional<ByMessage<voice::RecognitionResult>> recognition{};
  std::optional<ByMessage<voice_delivery::ContextScope>> context_scopes{};
  std::optional<ByMessage<std::string>> operation_ids{};
};

struct OutboundDeliveryResult {
  std::vector<telegram::ConfirmedTelegramMessage> confirmed{};
  std::exception_ptr send_error{};
  // Why recording the delivery's context failed, when it did.
  std::optional<std::string> recording_error{};
  // The recognition of each delivered voice note, in message order,
  // refreshed against the destination profile's voice settings.
  std::vector<std::pair<long long, voice::RecognitionResult>> recognition{};

  // The note on what the delivery did to the conversation context; none
  // when there is nothing to tell.
  std::optional<std::string> context_note() const;
};

// The delivery result of `report`. With a destination and confirmed
// messages, each voice note that has a context scope is bound to its message
// id in the ledger (with its spoken text, recognition and operation id); a
// binding refused because the chat's context was reset meanwhile, or a
// ledger, store or value failure, becomes the result's recording error.
// ValueError ORIGIN_MESSAGE without an origin.
OutboundDeliveryResult finalize_report(const telegram::TelegramSendReport& report, const FinalizeOptions& options);

// --- sending a plan ------------------------------------------------------------

// One text step of a plan.
struct TextSend {
  std::string text{};
};
// The ordered steps to send.
struct OutboundPlan {
  std::vector<TextSend> steps{};
};

struct DeliverOptions {
  std::optional<external_delivery::Destination> destination{};
  std::optional<external_delivery::DeliveryOrigin> origin{};
};

// Sends the plan's steps in order to `chat_id` with confirmed receipts,
// stopping at the first step that fails, and records the delivery as
// finalize_report does. The failure is the result's send_error, never thrown;
// ValueError ORIGIN_MESSAGE without an origin, before anything is sent.
OutboundDeliveryResult deliver(telegram::TelegramClient& client, long long chat_id, const OutboundPlan& plan,
                               const DeliverOptions& options);

}  // namespace vardeko::outbound_delivery
