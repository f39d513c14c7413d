#pragma once
// What one chat message admits of out-of-turn deliveries: the latest message
// the bot delivered to the chat outside an agent turn (as the delivery store
// remembers it) and the message the user replied to. The store itself is
// reached through AdmissionStore; without one installed nothing is
// remembered, so nothing is admitted and there is nothing to clear.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/external_delivery/destination.hpp"
#include "vardeko/external_delivery/vocabulary.hpp"

namespace vardeko::external_delivery {

inline constexpr std::string_view ADMISSION_DIAGNOSTIC_UNAVAILABLE = "external delivery context unavailable";
inline constexpr std::string_view ADMISSION_DIAGNOSTIC_STORE_UNREADABLE = "external delivery store unreadable";
inline constexpr std::string_view ADMISSION_DIAGNOSTIC_RECORD_UNREADABLE = "external delivery record unreadable";

inline constexpr std::string_view CLEAR_UNREADABLE_MESSAGE =
    "unreadable external delivery data requires delivery clear --all";

enum class DeliveryKind { TEXT, MEDIA, VOICE };

struct DeliveryPart {
  DeliveryKind kind{DeliveryKind::TEXT};
  std::optional<long long> message_id{};

  bool operator==(const DeliveryPart&) const = default;
};

struct DeliveryRecord {
  std::vector<DeliveryPart> parts{};

  bool operator==(const DeliveryRecord&) const = default;
};

// The replied-to message. The constructor refuses (ValueError) a message id
// that is not above 0, a text longer than QUOTE_MAX_CHARS characters or not
// valid UTF-8, and a truncated reply without text.
class ReplyInfo {
 public:
  ReplyInfo(std::optional<long long> message_id, std::optional<std::string> text, bool truncated);

  const std::optional<long long>& message_id() const { return message_id_; }
  const std::optional<std::string>& text() const { return text_; }
  bool truncated() const { return truncated_; }

  bool operator==(const ReplyInfo&) const = default;

 private:
  std::optional<long long> message_id_;
  std::optional<std::string> text_;
  bool truncated_;
};

// Made with nothing it is the empty snapshot, which admits nothing.
class AdmissionSnapshot {
 public:
  AdmissionSnapshot() = default;
  AdmissionSnapshot(std::optional<DeliveryRecord> record, std::optional<ReplyInfo> reply,
                    std::optional<std::string> diagnostic)
      : record(std::move(record)), reply(std::move(reply)), diagnostic(std::move(diagnostic)) {}

  std::optional<DeliveryRecord> record{};
  std::optional<ReplyInfo> reply{};
  std::optional<std::string> diagnostic{};

  bool empty() const { return !record && !reply && !diagnostic; }
  // {"record": ..., "reply": ..., "diagnostic": ...}; null for what is absent.
  std::string to_json() const;

  bool operator==(const AdmissionSnapshot&) const = default;
};

// A result with a diagnostic has no record.
struct AdmissionResult {
  std::optional<DeliveryRecord> record{};
  std::optional<std::string> diagnostic{};

  bool operator==(const AdmissionResult&) const = default;
};

// The delivery store as admission and /new use it.
class AdmissionStore {
 public:
  virtual ~AdmissionStore() = default;
  virtual AdmissionResult admit(const Destination& destination) = 0;
  // Forgets the destination's delivery and invalidates the chat's voice
  // context; StorageError when the store cannot be read.
  virtual void clear(const Destination& destination) = 0;
};

// Installs the process's store (null: none); gives the one it replaces.
std::shared_ptr<AdmissionStore> install_store(std::shared_ptr<AdmissionStore> store);

// Installs a store for one scope and puts the previous one back.
class ScopedAdmissionStore {
 public:
  explicit ScopedAdmissionStore(std::shared_ptr<AdmissionStore> store) : previous_(install_store(std::move(store))) {}
  ~ScopedAdmissionStore() { install_store(previous_); }
  ScopedAdmissionStore(const ScopedAdmissionStore&) = delete;
  ScopedAdmissionStore& operator=(const ScopedAdmissionStore&) = delete;

 private:
  std::shared_ptr<AdmissionStore> previous_;
};

// The store's admission for the destination; any error of the store gives
// ADMISSION_DIAGNOSTIC_UNAVAILABLE. A result with a diagnostic loses its
// record. Raises no ordinary error.
AdmissionResult admit_delivery(const Destination& destination);

// Forgets what the store remembers for the destination; StorageError
// (CLEAR_UNREADABLE_MESSAGE) when the store cannot be read.
void clear_deliveries(const Destination& destination);

}  // namespace vardeko::external_delivery
