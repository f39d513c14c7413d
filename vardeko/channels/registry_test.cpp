#include "vardeko/channels/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vardeko::channels::registry {
namespace {

using base::ChannelUnavailable;

// A port that only remembers the profile it was made for.
class NamedPort : public base::ChannelPort {
 public:
  explicit NamedPort(std::string profile) : profile(std::move(profile)) {}
  std::string profile;
  std::string name() const override { return "telegram"; }
  base::ChannelCapabilities capabilities() const override { return {}; }
  long long max_upload_bytes() const override { return 0; }
  std::string build_system_note(std::string_view) const override { return {}; }
  std::string attachment_kind(const base::AttachmentRef&) const override { return {}; }
  std::string attachment_unsupported_text() const override { return {}; }
  std::string attachment_failure_text(const base::AttachmentRef&, const std::exception*) const override { return {}; }
  std::filesystem::path download_directory(std::string_view, const std::filesystem::path& root) const override {
    return root;
  }
  void activity_once(const base::InboundMessage&) override {}
  DeliveryResult send_text(const base::ChannelAddress&, std::string_view, const std::optional<std::string>&) override {
    return {};
  }
  DeliveryResult send_media(const base::ChannelAddress&, const std::filesystem::path&,
                            const std::optional<std::string>&) override {
    return {};
  }
  std::filesystem::path download_attachment(const base::AttachmentRef&, const std::filesystem::path& dir) override {
    return dir;
  }
  std::unique_ptr<base::ScopedGuard> typing(const base::InboundMessage&) override { return nullptr; }
  bool delete_inbound(const base::InboundMessage&) override { return false; }
  void publish_commands(const CommandMenu&) override {}
};

struct MadeRunner : DaemonRunner {
  long long owner_id = 0;
  std::string profile;
  double stagger_s = -1;
  long long run_once() override { return 0; }
  void run_forever() override {}
};

// Installs recording Telegram makers and puts the old ones back.
class ScopedMakers {
 public:
  ScopedMakers()
      : saved_(install_telegram_makers({
            .port = [this](const Client& client, std::string_view profile) {
              clients.push_back(client.get());
              return std::make_unique<NamedPort>(std::string(profile));
            },
            .daemon = [this](const Client& client, long long owner, std::string_view profile,
                             const DaemonOptions& options) {
              clients.push_back(client.get());
              auto runner = std::make_unique<MadeRunner>();
              runner->owner_id = owner;
              runner->profile = std::string(profile);
              runner->stagger_s = options.stagger_s;
              return runner;
            },
        })) {}
  ~ScopedMakers() { install_telegram_makers(saved_); }
  std::vector<const void*> clients;

 private:
  TelegramMakers saved_;
};

std::string refusal(const std::function<void()>& call) {
  try {
    call();
  } catch (const ChannelUnavailable& e) {
    return e.what();
  }
  return "no refusal";
}

TEST(ChannelRegistry, OnlyTheExactNameTelegramIsBuiltIn) {
  ScopedMakers makers;
  EXPECT_EQ(BUILTIN_CHANNELS().size(), 1u);
  EXPECT_EQ(BUILTIN_CHANNELS().count("telegram"), 1u);
  for (std::string name : {"Telegram", "TELEGRAM", " telegram", "telegram ", "", "whatsapp", "imessage"}) {
    EXPECT_EQ(refusal([&] { create_channel(name, nullptr); }), "Channel is not installed") << name;
    EXPECT_EQ(refusal([&] { create_daemon(name, nullptr, 42); }), "Channel is not installed") << name;
  }
  // The lookup comes before any use of the client: no maker ran.
  EXPECT_TRUE(makers.clients.empty());
}

TEST(ChannelRegistry, TelegramMakesAPortAndARunnerWithDefaults) {
  ScopedMakers makers;
  auto port = create_channel("telegram", nullptr);
  EXPECT_EQ(dynamic_cast<NamedPort&>(*port).profile, "default");
  EXPECT_EQ(dynamic_cast<NamedPort&>(*create_channel("telegram", nullptr, "work")).profile, "work");

  auto runner = create_daemon("telegram", nullptr, 42);
  auto& made = dynamic_cast<MadeRunner&>(*runner);
  EXPECT_EQ(made.owner_id, 42);
  EXPECT_EQ(made.profile, "default");
  EXPECT_EQ(made.stagger_s, 0.0);
  // Options reach the maker unchanged; the runner, not the registry, treats a
  // negative stagger as none.
  auto staggered = create_daemon("telegram", nullptr, 7, "work", {.stagger_s = -3.5});
  EXPECT_EQ(dynamic_cast<MadeRunner&>(*staggered).stagger_s, -3.5);
  EXPECT_EQ(dynamic_cast<MadeRunner&>(*staggered).profile, "work");
}

TEST(ChannelRegistry, TelegramMakersWithoutTheirImplementationRefuse) {
  TelegramMakers saved = install_telegram_makers({});
  EXPECT_EQ(refusal([] { create_channel("telegram", nullptr); }), "Channel is not installed");
  EXPECT_EQ(refusal([] { create_daemon("telegram", nullptr, 42); }), "Channel is not installed");
  install_telegram_makers(saved);
}

TEST(ChannelRegistry, RefusalIsAPermanentChannelError) {
  try {
    _builtin("whatsapp");
    FAIL() << "no refusal";
  } catch (const base::PermanentChannelError& e) {
    EXPECT_STREQ(e.what(), "Channel is not installed");
  }
}

}  // namespace
}  // namespace vardeko::channels::registry
