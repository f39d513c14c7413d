// The external-delivery context admitted with one chat message: the latest
// out-of-turn delivery to the private chat and the replied-to message,
// captured once inside the delivery transaction and carried unchanged into
// the message's turn. A broken store costs one warning, never the answer.
#include <stdexcept>

#include <cstdlib>
#include <typeinfo>

#include "vardeko/errors.hpp"
#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::processor {
namespace {

using external_delivery::AdmissionSnapshot;

// The error's type name without its namespaces ("StorageError"); only this
// is logged, never the message, which may quote stored data.
std::string type_name(const std::exception& error) { return vardeko::error_class_name(error); }

bool has_voice(const external_delivery::DeliveryRecord& record) {
  for (const auto& part : record.parts) {
    if (part.kind == external_delivery::DeliveryKind::VOICE) return true;
  }
  return false;
}

}  // namespace

std::optional<external_delivery::ReplyInfo> MessageProcessor::_reply_info(const InboundMessage& message) {
  if (!message.reply_to) return std::nullopt;
  const auto& ref = *message.reply_to;
  std::optional<long long> id;
  if (ref.message_id && !ref.message_id->empty() &&
      ref.message_id->find_first_not_of("0123456789") == std::string::npos) {
    try {
      id = std::stoll(*ref.message_id);
    } catch (const std::out_of_range&) {
      id.reset();
    }
  }
  return external_delivery::ReplyInfo(id, ref.text, ref.truncated);
}

bool MessageProcessor::_port_has_delivery_destination() const {
  return dynamic_cast<channels::telegram::TelegramChannelAdapter*>(_port.get()) != nullptr;
}

std::optional<std::optional<external_delivery::Destination>> MessageProcessor::_port_delivery_destination(
    const InboundMessage& message) {
  auto* telegram = dynamic_cast<channels::telegram::TelegramChannelAdapter*>(_port.get());
  if (!telegram) return std::nullopt;
  return telegram->delivery_destination(message);
}

std::optional<external_delivery::DeliveryRecord> MessageProcessor::_scope_voice_record(
    const external_delivery::Destination&, const external_delivery::DeliveryRecord& record, std::string_view,
    std::string_view) {
  // Without a voice ledger no voice part can be shown to belong to this
  // lane: keep only the parts that are not voice notes.
  external_delivery::DeliveryRecord kept;
  for (const auto& part : record.parts) {
    if (part.kind != external_delivery::DeliveryKind::VOICE) kept.parts.push_back(part);
  }
  if (kept.parts.empty()) return std::nullopt;
  return kept;
}

std::pair<Admission, std::optional<std::string>> MessageProcessor::_capture_admission_snapshot(
    const AuthContext& ctx) {
  auto transaction = _delivery_transaction();
  auto empty = std::make_shared<const AdmissionSnapshot>();
  if (!_live_context(ctx)) return {empty, std::nullopt};
  if (!ctx.inbound || ctx.group_chat_id || !_port_has_delivery_destination()) return {empty, std::nullopt};
  std::optional<std::optional<external_delivery::Destination>> destination;
  std::optional<external_delivery::ReplyInfo> reply;
  try {
    reply = _reply_info(*ctx.inbound);
    destination = _port_delivery_destination(*ctx.inbound);
    if (!destination) return {empty, std::nullopt};  // the port lost the operation
    if (!*destination) return {std::make_shared<const AdmissionSnapshot>(std::nullopt, reply, std::nullopt), std::nullopt};
    auto admitted = external_delivery::admit_delivery(**destination);
    std::optional<external_delivery::DeliveryRecord> record = admitted.record;
    if (record && has_voice(*record)) {
      std::string node = _lane_node(ctx);
      std::string thread = ctx.principal ? state::current_thread(node, &*ctx.principal) : std::string("default");
      record = _scope_voice_record(**destination, *record, node, thread);
    }
    std::optional<std::string> log;
    if (admitted.diagnostic && !admitted.diagnostic->empty()) log = _profile + " " + *admitted.diagnostic;
    return {std::make_shared<const AdmissionSnapshot>(record, reply, admitted.diagnostic), log};
  } catch (const std::exception& error) {
    return {std::make_shared<const AdmissionSnapshot>(
                std::nullopt, std::nullopt, std::string(external_delivery::ADMISSION_DIAGNOSTIC_UNAVAILABLE)),
            _profile + " external delivery context failed: " + type_name(error)};
  }
}

void MessageProcessor::_report_admission_snapshot(const AuthContext& ctx, const Admission& snapshot,
                                                  const std::optional<std::string>& diagnostic_log) {
  if (diagnostic_log && !diagnostic_log->empty()) _log_event(*diagnostic_log);
  if (!snapshot || !snapshot->diagnostic || snapshot->diagnostic->empty()) return;
  try {
    const std::string& diagnostic = *snapshot->diagnostic;
    bool unreadable = diagnostic == external_delivery::ADMISSION_DIAGNOSTIC_STORE_UNREADABLE ||
                      diagnostic == external_delivery::ADMISSION_DIAGNOSTIC_RECORD_UNREADABLE;
    _send(ctx, unreadable ? ADMISSION_RECOVERY_WARNING : ADMISSION_WARNING);
  } catch (const std::exception& error) {
    _log_event(_profile + " external delivery warning failed: " + type_name(error));
  }
}

Admission MessageProcessor::_admission_snapshot(const AuthContext& ctx) {
  auto [snapshot, log] = _capture_admission_snapshot(ctx);
  _report_admission_snapshot(ctx, snapshot, log);
  return snapshot;
}

void MessageProcessor::_forget_external_delivery(const InboundMessage& message) {
  if (!_port_has_delivery_destination()) return;
  try {
    auto destination = _port_delivery_destination(message);
    if (!destination || !*destination) return;
    external_delivery::clear_deliveries(**destination);
  } catch (const std::exception& error) {
    _log_event(_profile + " external delivery clear on /new failed: " + type_name(error));
  }
}

}  // namespace vardeko::processor

namespace vardeko::processor {

// A snapshot without a delivery record renders nothing. Records come only
// from an installed delivery store, and their untrusted-data block is
// rendered by the delivery store's own module; until it is present a record
// fails loudly rather than reach the agent unmarked.
std::string MessageProcessor::_admission_compact(const external_delivery::AdmissionSnapshot& admission) {
  if (!admission.record) return "";
  throw std::logic_error("delivery record rendering is not in place");
}

std::string MessageProcessor::_admission_full(const external_delivery::AdmissionSnapshot& admission) {
  if (!admission.record) return "";
  throw std::logic_error("delivery record rendering is not in place");
}

}  // namespace vardeko::processor
