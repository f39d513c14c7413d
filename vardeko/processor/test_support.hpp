#pragma once
// Test support for the message processor: a channel port that records what
// the processor sends and deletes.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
