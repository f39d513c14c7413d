#include "vardeko/external_delivery/admission.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::external_delivery {
namespace {

std::mutex& store_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<AdmissionStore>& store_slot() {
  static std::shared_ptr<AdmissionStore> store;
  return store;
}

std::shared_ptr<AdmissionStore> current_store() {
  std::lock_guard guard(store_lock());
  return store_slot();
}

std::string_view kind_name(DeliveryKind kind) {
  switch (kind) {
    case DeliveryKind::TEXT:
      return "text";
    case DeliveryKind::MEDIA:
      return "media";
    case DeliveryKind::VOICE:
      return "voice";
  }
  return "text";
}

}  // namespace

ReplyInfo::ReplyInfo(std::optional<long long> message_id, std::optional<std::string> text, bool truncated)
    : message_id_(message_id), text_(std::move(text)), truncated_(truncated) {
  if (message_id_ && *message_id_ <= 0) throw ValueError("reply message_id must be a positive integer or None");
  if (text_) {
    if (!platform::utf8::is_valid(*text_)) throw ValueError("reply text must be valid Unicode");
    if (platform::utf8::length(*text_) > QUOTE_MAX_CHARS) throw ValueError("reply text is too long");
  }
  if (truncated_ && !text_) throw ValueError("a truncated reply needs its text");
}

std::string AdmissionSnapshot::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (record) {
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const auto& part : record->parts) {
      nlohmann::ordered_json item = {{"kind", kind_name(part.kind)}};
      item["message_id"] = part.message_id ? nlohmann::ordered_json(*part.message_id) : nlohmann::ordered_json();
      parts.push_back(item);
    }
    out["record"] = {{"parts", parts}};
  } else {
    out["record"] = nullptr;
  }
  if (reply) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["message_id"] = reply->message_id() ? nlohmann::ordered_json(*reply->message_id()) : nlohmann::ordered_json();
    item["text"] = reply->text() ? nlohmann::ordered_json(*reply->text()) : nlohmann::ordered_json();
    item["truncated"] = reply->truncated();
    out["reply"] = item;
  } else {
    out["reply"] = nullptr;
  }
  out["diagnostic"] = diagnostic ? nlohmann::ordered_json(*diagnostic) : nlohmann::ordered_json();
  return platform::json::dumps(out);
}

std::shared_ptr<AdmissionStore> install_store(std::shared_ptr<AdmissionStore> store) {
  std::lock_guard guard(store_lock());
  std::swap(store_slot(), store);
  return store;
}

AdmissionResult admit_delivery(const Destination& destination) {
  auto store = current_store();
  if (!store) return {};
  try {
    AdmissionResult result = store->admit(destination);
    if (result.diagnostic) result.record.reset();
    return result;
  } catch (const std::exception&) {
    return {.diagnostic = std::string(ADMISSION_DIAGNOSTIC_UNAVAILABLE)};
  }
}

void clear_deliveries(const Destination& destination) {
  if (auto store = current_store()) store->clear(destination);
}

}  // namespace vardeko::external_delivery
