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

// --- bot name and picture commands ---
#include <mutex>

#include <nlohmann/json.hpp>

#include "testing/fake_clock.hpp"
#include "testing/state_folder.hpp"
#include "testing/telegram_server.hpp"
#include "vardeko/channels/telegram/adapter.hpp"
#include "vardeko/channels/telegram/policy.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/telegram/client.hpp"

namespace vardeko::processor::processor_testing {

// The real Telegram port on a client of the loopback Bot API server; it also
// keeps each text the processor hands it, before Telegram formatting.
class RecordingTelegramPort : public channels::telegram::TelegramChannelAdapter {
 public:
  using TelegramChannelAdapter::TelegramChannelAdapter;
  DeliveryResult send_text(const ChannelAddress& to, std::string_view text,
                           const std::optional<std::string>& reply_to) override {
    {
      std::lock_guard hold(mutex_);
      texts_.emplace_back(text);
    }
    return TelegramChannelAdapter::send_text(to, text, reply_to);
  }
  std::vector<std::string> texts() const {
    std::lock_guard hold(mutex_);
    return texts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// The processor of the bot name and picture tests, its protected state open.
class BotProfileProcessor : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  using MessageProcessor::_discard_open_photo_album;
  using MessageProcessor::_intake;
  using MessageProcessor::_pic_albums;
  using MessageProcessor::_pic_waits;
  using MessageProcessor::_rename_gate;
};

// One bot "default" on the loopback Bot API server (as a local Bot API
// server, pauses on a fake clock), with the access file's users 42 (owner),
// 77 (member who may rename) and 88 (member who may not), the real Telegram
// access policy, a settable clock and recorded log lines and hand-overs.
struct BotProfileBench {
  explicit BotProfileBench(platform::env::Environment extra = {}) : folder("bot-profile", std::move(extra)) {
    std::filesystem::create_directories(folder.state);
    testing_support::write_file(folder / "access.json", R"({"telegram_access_version": 2, "users": {
      "42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
      "77": {"profiles": {"default": {"role": "member", "nodes": ["*"], "threads": ["*"], "rename": true}}},
      "88": {"profiles": {"default": {"role": "member", "nodes": ["*"], "threads": ["*"], "rename": "yes"}}}}})");
    client = std::make_shared<vardeko::telegram::TelegramClient>(
        server.token(), vardeko::telegram::TelegramClientOptions{.api_base = server.base_url(), .clock = &clock});
    port = std::make_shared<RecordingTelegramPort>(client, "default");
  }

  std::unique_ptr<BotProfileProcessor> make() {
    return std::make_unique<BotProfileProcessor>(MessageProcessorOptions{
        .port = port,
        .profile = "default",
        .policy = std::make_shared<channels::telegram::TelegramAccessPolicy>(std::nullopt,
                                                                            channels::telegram::AccessPolicyOptions{}),
        .now = [this] { return now; },
        .log = [this](const std::string& line) {
          std::lock_guard hold(mutex);
          log.push_back(line);
        },
        .default_node = "home",
        .other_commands =
            [this](std::string_view text, const InboundMessage&, const AuthContext&) {
              handled.push_back("command:" + std::string(text));
              return "command:" + MessageProcessor::_command_name(text);
            },
        .intake = IntakeHandlers{
            .admit_photo = [this](const InboundMessage&, const AuthContext&) {
              handled.push_back("admit");
              return std::string("photos:admitted");
            },
            .handle_attachment = [this](const InboundMessage&, const AuthContext&) {
              handled.push_back("attachment");
              return std::string("attachment:taken");
            },
            .photo_collection_open = [this](const InboundMessage&, const AuthContext&) { return collecting; },
            .answer = [this](std::string_view text, const AuthContext&) {
              handled.push_back("answer:" + std::string(text));
              return std::string("answered");
            }}});
  }

  static InboundMessage text(std::string actor, std::string body, std::string delivery = "1000") {
    return InboundMessage{.delivery_id = std::move(delivery),
                          .message_id = "5",
                          .address = {.channel = "telegram", .profile = "default", .conversation_id = actor,
                                      .actor_id = actor, .conversation_kind = "private"},
                          .text = std::move(body)};
  }
  static InboundMessage attachment(std::string actor, channels::base::AttachmentRef ref,
                                   std::optional<std::string> caption = std::nullopt,
                                   std::optional<std::string> group = std::nullopt, std::string delivery = "1001") {
    InboundMessage m = text(std::move(actor), "", std::move(delivery));
    m.text = std::nullopt;
    m.caption = std::move(caption);
    m.attachment = std::move(ref);
    m.media_group_id = std::move(group);
    return m;
  }
  std::vector<std::string> log_lines() {
    std::lock_guard hold(mutex);
    return log;
  }

  testing_support::StateFolder folder;
  testing_support::TelegramServer server;
  testing_support::FakeClock clock;
  std::shared_ptr<vardeko::telegram::TelegramClient> client;
  std::shared_ptr<RecordingTelegramPort> port;
  double now = 1000.0;
  std::optional<bool> collecting{};
  std::vector<std::string> handled;
  std::mutex mutex;
  std::vector<std::string> log;
};

}  // namespace vardeko::processor::processor_testing
