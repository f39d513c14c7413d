#include "vardeko/config/channels.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace {
namespace fs = std::filesystem;

LoadContext context_with(platform::env::Environment env) {
  LoadContext c;
  c.home = "/home/someone";
  c.env = std::move(env);
  return c;
}

// A state folder of its own, so the paths below are known exactly.
class ChannelPaths : public ::testing::Test {
 protected:
  ScopedLoadContext load_{context_with({{"VARDEKO_STATE_DIR", "/srv/state"}})};
};

void expect_refused(const std::function<void()>& call, const std::string& what) {
  try {
    call();
    ADD_FAILURE() << what << ": accepted";
  } catch (const NamespaceError& e) {
    EXPECT_STREQ(e.what(), "Invalid channel or profile namespace") << what;
  }
}

TEST(ValidateNamespace, AcceptsTheWholeFormAndReturnsItUnchanged) {
  const std::string longest = "telegram" + std::string(24, '-');
  ASSERT_EQ(longest.size(), 32u);
  for (std::string name : {std::string("a"), std::string("z"), std::string("telegram"), std::string("imessage"),
                           std::string("work-bot-2"), std::string("a0"), std::string("a-"), longest}) {
    EXPECT_EQ(validate_namespace(name), name);
  }
}

TEST(ValidateNamespace, RefusesEverythingElseWithOneMessage) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "empty"},
      {"telegram" + std::string(25, '-'), "33 characters"},
      {"Telegram", "capital letter first"},
      {"teLegram", "capital letter inside"},
      {"1bot", "digit first"},
      {"-bot", "hyphen first"},
      {"my_bot", "underscore"},
      {"a/b", "slash"},
      {"../x", "parent folder"},
      {"a.b", "dot"},
      {"telegram\n", "trailing line break"},
      {"tele gram", "blank inside"},
      {" telegram", "leading blank"},
      {std::string("tele\0gram", 9), "NUL byte"},
      {"t\xc3\xa9l\xc3\xa9", "non-ASCII letter"},
  };
  for (const auto& [name, what] : refused) {
    expect_refused([&] { validate_namespace(name); }, what);
  }
  expect_refused([] { validate_namespace(std::nullopt); }, "nothing given");
}

TEST(ValidateNamespace, ErrorIsAValueError) {
  EXPECT_THROW(validate_namespace("Bad"), ValueError);
}

TEST_F(ChannelPaths, TelegramIsTheStateFolderOthersLieUnderChannels) {
  EXPECT_EQ(channel_state_dir(), fs::path("/srv/state"));
  EXPECT_EQ(channel_state_dir("telegram"), fs::path("/srv/state"));
  EXPECT_EQ(channel_state_dir("imessage"), fs::path("/srv/state/channels/imessage"));
  EXPECT_EQ(channel_state_dir("whatsapp"), fs::path("/srv/state/channels/whatsapp"));
}

TEST_F(ChannelPaths, ChannelFolderRefusesBadNames) {
  for (std::string bad : {"iMessage", "../etc", "", "a/b"}) {
    expect_refused([&] { channel_state_dir(bad); }, bad);
  }
}

TEST_F(ChannelPaths, ChannelFolderFollowsTheLoadedStateFolder) {
  ScopedLoadContext other(context_with({}));
  EXPECT_EQ(channel_state_dir("imessage"), fs::path("/home/someone/.vardeko/channels/imessage"));
}

TEST(ChannelDisplayName, KnownChannelsAndMessagingForTheRest) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"telegram", "Telegram"}, {"whatsapp", "WhatsApp"}, {"imessage", "iMessage"},
      {"signal", "Messaging"},  {"x", "Messaging"},
  };
  for (const auto& [channel, shown] : table) EXPECT_EQ(channel_display_name(channel), shown) << channel;
  EXPECT_EQ(channel_display_name(), "Telegram");
  expect_refused([] { channel_display_name("WhatsApp"); }, "capital letter");
  expect_refused([] { channel_display_name("what_sapp"); }, "underscore");
}

TEST(SteerEnabled, OnByDefaultAndOnlyForItsWords) {
  const std::vector<std::pair<std::optional<std::string>, bool>> table = {
      {std::nullopt, true}, {"1", true},  {"true", true},  {"yes", true},   {"YES", true},  {"True", true},
      {"0", false},         {"off", false}, {"no", false}, {"false", false}, {"", false},   {" 1", false},
      {"on", false},        {"2", false},
  };
  for (const auto& [value, enabled] : table) {
    platform::env::Environment env;
    if (value) env["VARDEKO_STEER"] = *value;
    ScopedLoadContext load(context_with(env));
    EXPECT_EQ(STEER_ENABLED(), enabled) << (value ? "\"" + *value + "\"" : std::string("absent"));
  }
}

TEST_F(ChannelPaths, SteeringFolderPerChannel) {
  EXPECT_EQ(steer_dir(), state_paths().STEER_DIR);
  EXPECT_EQ(steer_dir({.channel = "telegram"}), fs::path("/srv/state/steer"));
  EXPECT_EQ(steer_dir({.channel = "imessage"}), fs::path("/srv/state/channels/imessage/steer"));
  expect_refused([] { steer_dir({.channel = "iMessage"}); }, "bad channel");
}

TEST_F(ChannelPaths, SteeringFilesOnTelegramAndOnOtherChannels) {
  struct Row {
    std::string channel;
    fs::path queue, settings, hook;
  };
  const std::vector<Row> rows = {
      {"telegram", "/srv/state/steer/default.queue", "/srv/state/steer/settings-default.json",
       "/srv/state/steer/steer-hook-default.sh"},
      {"imessage", "/srv/state/channels/imessage/steer/default.queue",
       "/srv/state/channels/imessage/steer/settings-default.json",
       "/srv/state/channels/imessage/steer/steer-hook-default.sh"},
  };
  for (const auto& row : rows) {
    SteerOptions on{.channel = row.channel};
    EXPECT_EQ(steer_queue_file("default", on), row.queue);
    EXPECT_EQ(steer_settings_file("default", on), row.settings);
    EXPECT_EQ(steer_hook_script("default", on), row.hook);
  }
  EXPECT_EQ(steer_queue_file("default"), fs::path("/srv/state/steer/default.queue"));
}

TEST_F(ChannelPaths, ProfileIsTakenAsGivenOnTelegramAndValidatedElsewhere) {
  EXPECT_EQ(_steer_profile("Work", "telegram"), "Work");
  EXPECT_EQ(_steer_profile("work", "imessage"), "work");
  EXPECT_EQ(steer_queue_file("Work"), fs::path("/srv/state/steer/Work.queue"));
  EXPECT_EQ(steer_hook_script("Work", {.channel = "telegram"}), fs::path("/srv/state/steer/steer-hook-Work.sh"));
  SteerOptions imessage{.channel = "imessage"};
  expect_refused([&] { _steer_profile("Work", "imessage"); }, "profile part");
  expect_refused([&] { steer_queue_file("Work", imessage); }, "queue");
  expect_refused([&] { steer_settings_file("Work", imessage); }, "settings");
  expect_refused([&] { steer_hook_script("a/b", imessage); }, "hook");
}

TEST_F(ChannelPaths, BadChannelIsRefusedEvenWithAGoodProfile) {
  for (auto* op : {&steer_queue_file, &steer_settings_file, &steer_hook_script}) {
    expect_refused([&] { op("default", {.channel = "Telegram"}); }, "capitalised telegram is not telegram");
  }
}

}  // namespace
}  // namespace vardeko::config
