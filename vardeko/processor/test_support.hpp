#pragma once
// Test support for the message processor: a channel port that records what
// the processor sends and deletes.
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/access/records.hpp"
#include "vardeko/channels/base.hpp"

namespace vardeko::processor::processor_testing {

using channels::base::ChannelAddress;
using channels::base::ChannelCapabilities;
using channels::base::ChannelError;
using channels::base::InboundMessage;

// Records what the processor sends and deletes; deleting answers as told.
class RecordingPort : public channels::base::ChannelPort {
 public:
  RecordingPort(std::string name, ChannelCapabilities caps) : name_(std::move(name)), caps_(caps) {}
  std::string name() const override { return name_; }
  ChannelCapabilities capabilities() const override { return caps_; }
  bool delete_inbound(const InboundMessage& message) override {
    deleted.push_back(message.message_id.value_or(""));
    if (delete_throws) throw ChannelError("message to delete not found");
    return delete_result;
  }
  DeliveryResult send_text(const ChannelAddress& to, std::string_view text,
                           const std::optional<std::string>&) override {
    sent.emplace_back(to.conversation_id, std::string(text));
    return {};
  }
  // The rest of the port is not reached by these tests.
  long long max_upload_bytes() const override { return 0; }
  std::string build_system_note(std::string_view) const override { return {}; }
  std::string attachment_kind(const channels::base::AttachmentRef&) const override { return {}; }
  std::string attachment_unsupported_text() const override { return {}; }
  std::string attachment_failure_text(const channels::base::AttachmentRef&, const std::exception*) const override {
    return {};
  }
  std::filesystem::path download_directory(std::string_view, const std::filesystem::path&) const override {
    throw channels::base::UnsupportedChannelFeature("no downloads here");
  }
  void activity_once(const InboundMessage&) override {}
  DeliveryResult send_media(const ChannelAddress&, const std::filesystem::path&,
                            const std::optional<std::string>&) override {
    throw channels::base::UnsupportedChannelFeature("no media here");
  }
  std::filesystem::path download_attachment(const channels::base::AttachmentRef&,
                                            const std::filesystem::path&) override {
    throw channels::base::UnsupportedChannelFeature("no downloads here");
  }
  std::unique_ptr<channels::base::ScopedGuard> typing(const InboundMessage&) override { return nullptr; }
  void publish_commands(const CommandMenu&) override {}
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& item : sent) out.push_back(item.second);
    return out;
  }
  std::string last() const { return sent.empty() ? "" : sent.back().second; }

  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> deleted;
  bool delete_result = true;
  bool delete_throws = false;

 private:
  std::string name_;
  ChannelCapabilities caps_;
};

// --- fast lane, admission, warnings, lane memory, image trimming ---

// A recording port whose sends can be made to fail with a channel error.
class FlakyPort : public RecordingPort {
 public:
  using RecordingPort::RecordingPort;
  DeliveryResult send_text(const ChannelAddress& to, std::string_view text,
                           const std::optional<std::string>& reply_to) override {
    ++attempts;
    if (fail_sends) throw ChannelError("chat unreachable");
    return RecordingPort::send_text(to, text, reply_to);
  }
  std::atomic<bool> fail_sends{false};
  std::atomic<int> attempts{0};
};

// Grants the private chat of user 42 on the bot "default", with a principal.
class OwnerPolicy : public channels::base::ChannelAccessPolicy {
 public:
  std::optional<access::AuthContext> authorize(const InboundMessage& message) override {
    if (message.address.actor_id != "42") return std::nullopt;
    return access::AuthContext{.user_id = 42LL,
                               .profile = "default",
                               .principal = state::Principal{.user_id = 42LL, .profile = "default"}};
  }
  std::string deny_reason(const InboundMessage&) override { return "not-owner"; }
};

inline constexpr const char* OWNER_42 =
    R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})";

inline InboundMessage private_message(std::optional<std::string> text = "hello") {
  return InboundMessage{.delivery_id = "1",
                        .message_id = "5",
                        .address = {.channel = "telegram",
                                    .profile = "default",
                                    .conversation_id = "42",
                                    .actor_id = "42",
                                    .conversation_kind = "private"},
                        .text = std::move(text)};
}

// Opens the processor's seams of the quick lane, the warnings and the trim.
template <typename Base>
class OpenLane : public Base {
 public:
  using Base::Base;
  using Base::_context_meter;
  using Base::_instant_ack_after;
};

}  // namespace vardeko::processor::processor_testing

// --- agent turn launch and completion ---
namespace vardeko::processor::processor_testing {

// A recording port that can fail its sends and takes files.
class TurnPort : public RecordingPort {
 public:
  using RecordingPort::RecordingPort;
  DeliveryResult send_text(const ChannelAddress& to, std::string_view text,
                           const std::optional<std::string>& reply_to) override {
    if (fail_sends) throw ChannelError("chat unreachable");
    return RecordingPort::send_text(to, text, reply_to);
  }
  DeliveryResult send_media(const ChannelAddress&, const std::filesystem::path& path,
                            const std::optional<std::string>&) override {
    media.push_back(path.filename().string());
    return {};
  }
  bool fail_sends = false;
  std::vector<std::string> media;
};

}  // namespace vardeko::processor::processor_testing
