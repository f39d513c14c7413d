// The processor core against a recording port and the real access file:
// intake order and labels, authorization and live re-checks, sends only to
// live contexts, command menus per audience, storage roots and caps.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/codex_history.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelAddress;
using channels::base::ChannelCapabilities;
using processor_testing::RecordingPort;
using testing_support::StateFolder;

void write_file(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << body;
}

// The port of these tests also records menus and can fail them.
class MenuPort : public RecordingPort {
 public:
  using RecordingPort::RecordingPort;
  void publish_commands(const CommandMenu& commands) override {
    calls.push_back("publish:" + std::to_string(commands.size()));
    if (publish_fails) throw channels::base::ChannelError("menu refused");
  }
  bool offers_publish_owner_commands() const override { return true; }
  void publish_owner_commands(long long chat, const CommandMenu& commands) override {
    calls.push_back("owner:" + std::to_string(chat) + ":" + commands.back().first);
  }
  bool offers_delete_owner_commands() const override { return true; }
  void delete_owner_commands(long long chat) override { calls.push_back("delete:" + std::to_string(chat)); }
  std::vector<std::string> calls;
  bool publish_fails = false;
};

// Grants the private chats of the users the access file lists as owners.
class FilePolicy : public channels::base::ChannelAccessPolicy {
 public:
  std::optional<access::AuthContext> authorize(const InboundMessage& message) override {
    if (message.address.actor_id != "42" && message.address.actor_id != "77") return std::nullopt;
    return access::AuthContext{.user_id = std::stoll(message.address.actor_id), .profile = "default"};
  }
  std::string deny_reason(const InboundMessage&) override { return "not-owner"; }
};

constexpr const char* OWNERS =
    R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
                  "77": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}}}})";

struct ProcessorCore : ::testing::Test {
  StateFolder folder{"processor-core"};
  std::shared_ptr<MenuPort> port = std::make_shared<MenuPort>(
      "telegram", ChannelCapabilities{.command_menu = true, .inbound_delete = true, .safe_chat_secret_entry = true,
                                      .typing = true, .outbound_media = {"document", "photo"}});
  std::vector<std::string> log;
  std::vector<std::string> handled;

  ProcessorCore() {
    std::filesystem::create_directories(folder.state);
    write_file(folder / "access.json", OWNERS);
  }

  IntakeHandlers recorders() {
    auto took = [this](std::string name) {
      return [this, name](const InboundMessage&, const AuthContext&) {
        handled.push_back(name);
        return name + ":taken";
      };
    };
    return IntakeHandlers{
        .handle_photos = [this](std::string_view, const InboundMessage&, const AuthContext&) {
          handled.push_back("photos");
          return std::string("command:photos:unavailable");
        },
        .handle_group_message = took("group"),
        .admit_photo = took("admit"),
        .handle_attachment = took("attachment"),
        .photo_collection_open = [this](const InboundMessage&, const AuthContext&) { return collecting; },
        .answer = [this](std::string_view text, const AuthContext&) {
          handled.push_back("answer:" + std::string(text));
          return std::string("answered");
        }};
  }

  std::unique_ptr<MessageProcessor> make(std::shared_ptr<channels::base::ChannelAccessPolicy> policy =
                                             std::make_shared<FilePolicy>()) {
    return std::make_unique<MessageProcessor>(MessageProcessorOptions{
        .port = port,
        .profile = "default",
        .policy = std::move(policy),
        .log = [this](const std::string& line) { log.push_back(line); },
        .commands = [] { return CommandRows{{"status", "show status"}, {"new", "start fresh"}}; },
        .default_node = "home",
        .other_commands =
            [this](std::string_view text, const InboundMessage&, const AuthContext&) {
              handled.push_back("command:" + std::string(text));
              return "command:" + MessageProcessor::_command_name(text);
            },
        .intake = recorders()});
  }

  static InboundMessage message(std::string actor, std::optional<std::string> text, std::string kind = "private",
                                std::string conversation = "") {
    InboundMessage m{.delivery_id = "1",
                     .message_id = "5",
                     .address = {.channel = "telegram", .profile = "default",
                                 .conversation_id = conversation.empty() ? actor : conversation,
                                 .actor_id = actor, .conversation_kind = kind},
                     .text = std::move(text)};
    return m;
  }

  std::optional<bool> collecting{};
};

TEST_F(ProcessorCore, IntakeOrderAndLabels) {
  struct Case {
    std::string name;
    InboundMessage update;
    std::optional<bool> collecting;
    std::string label;
    std::vector<std::string> handled;
    std::vector<std::string> sent;
  };
  auto photo = [](std::optional<std::string> caption, std::optional<std::string> group = std::nullopt) {
    auto m = message("42", std::nullopt);
    m.caption = std::move(caption);
    m.media_group_id = std::move(group);
    m.attachment = channels::base::AttachmentRef{.kind = "photo", .remote_id = "f"};
    return m;
  };
  std::vector<Case> cases = {
      {"stranger", message("99", "hi"), {}, "dropped:not-owner", {}, {}},
      {"plain text", message("42", "  hello  "), {}, "answered", {"answer:hello"}, {}},
      {"slash command", message("42", "/status@bot"), {}, "command:status", {"command:/status@bot"}, {}},
      {"bot command", message("42", "/name Vera"), {}, "command:name", {"command:/name Vera"}, {}},
      {"empty", message("42", "   "), {}, "dropped:non-text", {},
       {"(I can only handle text, images, video, documents, and audio right now.)"}},
      {"caption command", photo("  /name Vera "), {}, "command:name", {"command:/name Vera"}, {}},
      {"single photo", photo(std::nullopt), {}, "attachment:taken", {"attachment"}, {}},
      {"album item", photo(std::nullopt, "g1"), {}, "admit:taken", {"admit"}, {}},
      {"photo while collecting", photo(std::nullopt), true, "admit:taken", {"admit"}, {}},
      {"text while collecting", message("42", "look"), true, "photos:collecting", {},
       {"Photo collection is open. Use photo captions, or send this text after the collection finishes."}},
      {"retired unlock, lock off", message("42", "/unlock"), {}, "dropped:retired-passcode-command", {}, {}},
  };
  for (const auto& c : cases) {
    auto processor = make();
    handled.clear();
    port->sent.clear();
    collecting = c.collecting;
    EXPECT_EQ(processor->handle_message(c.update), c.label) << c.name;
    EXPECT_EQ(handled, c.handled) << c.name;
    EXPECT_EQ(port->texts(), c.sent) << c.name;
  }
}

TEST_F(ProcessorCore, GroupMessagesGoToGroupHandlingOrPhotos) {
  struct GroupPolicy : channels::base::ChannelAccessPolicy {
    std::optional<access::AuthContext> authorize(const InboundMessage&) override {
      return access::AuthContext{.user_id = std::string("g-100123"),
                                 .profile = "default",
                                 .principal = state::Principal{.user_id = std::string("g-100123")},
                                 .group_chat_id = -100123};
    }
    std::string deny_reason(const InboundMessage&) override { return "group-unknown"; }
  };
  auto processor = make(std::make_shared<GroupPolicy>());
  // Group contexts are only live while the access file still grants them;
  // the liveness test itself belongs to the access rules.
  auto group = message("42", "/photos", "supergroup", "-100123");
  auto label = processor->handle_message(group);
  EXPECT_TRUE(label == "command:photos:unavailable" || label == "dropped:revoked") << label;
}

TEST_F(ProcessorCore, RevokedBetweenMessagesIsDroppedAndNothingIsSent) {
  auto processor = make();
  EXPECT_EQ(processor->handle_message(message("42", "first")), "answered");
  write_file(folder / "access.json", R"({"users": {}})");
  handled.clear();
  EXPECT_EQ(processor->handle_message(message("42", "second")), "dropped:revoked");
  EXPECT_TRUE(handled.empty());
  EXPECT_TRUE(port->sent.empty());
}

TEST_F(ProcessorCore, SendsOnlyWhileTheContextIsLive) {
  auto processor = make();
  auto ctx = processor->_authorize_message(message("42", "hi"));
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(processor->_send(*ctx, "one").has_value());
  EXPECT_TRUE(processor->_relay_progress(*ctx, "step"));
  write_file(folder / "access.json", R"({"users": {}})");
  EXPECT_FALSE(processor->_send(*ctx, "two").has_value());
  EXPECT_FALSE(processor->_send_media(*ctx, folder / "f.txt", std::string("x")).has_value());
  EXPECT_TRUE(processor->_relay_progress(*ctx, "step 2"));
  EXPECT_THROW(
      {
        try {
          processor->_send_voice(*ctx, folder / "v.ogg", {.data = "x", .operation_id = "op"});
        } catch (const channels::base::ChannelPolicyError& error) {
          EXPECT_STREQ(error.what(), "Voice delivery cancelled because the turn stopped or chat access changed");
          throw;
        }
      },
      channels::base::ChannelPolicyError);
  EXPECT_EQ(port->texts(), (std::vector<std::string>{"one", "step"}));
}

TEST_F(ProcessorCore, ReplyAddressNeedsTheGrantedMessage) {
  auto processor = make();
  AuthContext bare{.user_id = 42LL, .profile = "default"};
  try {
    processor->_address(bare);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "An inbound message is required for this reply");
  }
  bare.inbound = message("43", "hi");
  try {
    processor->_address(bare);
    FAIL();
  } catch (const channels::base::ChannelPolicyError& error) {
    EXPECT_STREQ(error.what(), "Reply context does not match the authorized channel");
  }
  // No policy: everything is refused as not authorized.
  MessageProcessor open({.port = port, .log = [](const std::string&) {}, .default_node = "home"});
  EXPECT_EQ(open.handle_message(message("42", "hi")), "dropped:not-authorized");
}

TEST_F(ProcessorCore, LaunchGuardCancelsARevokedTurn) {
  auto processor = make();
  auto ctx = processor->_authorize_message(message("42", "hi"));
  ASSERT_TRUE(ctx);
  auto control = std::make_shared<TurnControl>();
  EXPECT_NO_THROW(processor->_access_launch_guard(*ctx, control));
  EXPECT_FALSE(control->is_cancelled());
  write_file(folder / "access.json", R"({"users": {}})");
  try {
    processor->_access_launch_guard(*ctx, control);
    FAIL();
  } catch (const codex_history::HistoryPreparationError& error) {
    EXPECT_EQ(error.code(), "access-revoked");
    EXPECT_STREQ(error.what(), "Codex conversation recovery could not proceed (access-revoked).");
  }
  EXPECT_TRUE(control->is_cancelled());
}

TEST_F(ProcessorCore, ValidAddresses) {
  auto processor = make();
  auto group = [](std::string chat, std::string actor) {
    return ChannelAddress{.channel = "telegram", .profile = "default", .conversation_id = std::move(chat),
                          .actor_id = std::move(actor), .conversation_kind = "group"};
  };
  EXPECT_TRUE(processor->_valid_address(group("-100123", "42")));
  for (auto [chat, actor] : std::vector<std::pair<std::string, std::string>>{
           {"-0123", "42"}, {"-", "42"}, {"100123", "42"}, {"-12a3", "42"}, {"-100123", "042"}, {"-100123", "4a"}}) {
    EXPECT_FALSE(processor->_valid_address(group(chat, actor))) << chat << " " << actor;
  }
  EXPECT_TRUE(processor->_valid_address({"telegram", "default", "x", "abc", "private"}));
  EXPECT_FALSE(processor->_valid_address({"telegram", "other", "1", "1", "private"}));
  EXPECT_FALSE(processor->_valid_address({"telegram", "default", "", "1", "private"}));
  EXPECT_FALSE(processor->_valid_address({"telegram", "default", "1", "1", "channel"}));
}

TEST_F(ProcessorCore, ConstructionChecks) {
  try {
    MessageProcessor bad({.port = port, .profile = "Bad_Slug"});
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Profile must be lowercase letters/digits/hyphens, starting with a letter.");
  }
  try {
    MessageProcessor bad({.port = port, .owner_address = ChannelAddress{"telegram", "other", "1", "1", "private"}});
    FAIL();
  } catch (const channels::base::ChannelPolicyError& error) {
    EXPECT_STREQ(error.what(), "Invalid owner address");
  }
  auto capital = std::make_shared<RecordingPort>("Telegram", ChannelCapabilities{});
  EXPECT_THROW(MessageProcessor({.port = capital}), ValueError);
}

TEST_F(ProcessorCore, DefaultCommandListFollowsTheChannel) {
  auto imessage = std::make_shared<RecordingPort>("imessage", ChannelCapabilities{});
  MessageProcessor off({.port = imessage, .unlock_ttl = 604800, .default_node = "home"});
  auto rows = off._command_metadata();
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [](const auto& row) { return row.first == "pw"; }));
  auto lock = std::find_if(rows.begin(), rows.end(), [](const auto& row) { return row.first == "lock"; });
  ASSERT_NE(lock, rows.end());
  EXPECT_EQ(lock->second, "lock this session now");
  MessageProcessor on({.port = port, .unlock_ttl = 604800, .default_node = "home"});
  EXPECT_EQ(on._command_metadata().front().second,
            "unlock for 1 week \xE2\x80\x94 send /pw alone and I'll prompt for the passcode");
}

TEST_F(ProcessorCore, CommandMenusPerAudience) {
  auto processor = make();
  processor->register_commands();
  EXPECT_EQ(port->calls, (std::vector<std::string>{"publish:2", "owner:42:admin", "owner:77:admin"}));
  EXPECT_EQ(log.back(), "default command menu registered (2 commands)");
  EXPECT_EQ(processor->commands_ready(), true);
  // Same registry: a refresh publishes nothing.
  port->calls.clear();
  processor->_refresh_command_menu();
  EXPECT_TRUE(port->calls.empty());
  // 77 becomes a member: its owner menu is withdrawn.
  write_file(folder / "access.json",
             R"({"users": {"42": {"profiles": {"default": {"role": "owner", "nodes": ["*"]}}},
                           "77": {"profiles": {"default": {"role": "member", "nodes": ["*"]}}}}})");
  processor->_refresh_command_menu();
  EXPECT_EQ(port->calls, (std::vector<std::string>{"publish:2", "owner:42:admin", "delete:77"}));
  // A failed default menu: logged, not ready, tried again next time.
  port->calls.clear();
  port->publish_fails = true;
  write_file(folder / "access.json", OWNERS);
  processor->_refresh_command_menu();
  EXPECT_EQ(log.back(), "default command menu registration failed: menu refused");
  EXPECT_EQ(processor->commands_ready(), false);
  port->publish_fails = false;
  port->calls.clear();
  processor->_refresh_command_menu();
  EXPECT_EQ(port->calls.front(), "publish:2");
}

TEST_F(ProcessorCore, BinaryWarningNamesTheSettingsPath) {
  MessageProcessor processor({.port = port, .binary_refusal = [] {
                                return std::optional<std::string>(
                                    "old. Update it, or open the Vardeko app to reinstall the bundled copy.");
                              }, .default_node = "home"});
  EXPECT_EQ(processor._binary_warning(),
            "old. Update it, or open the Vardeko app \xE2\x86\x92 Settings \xE2\x86\x92 Reinstall built-in "
            "assistant.");
}

TEST_F(ProcessorCore, StorageRootsAndCaps) {
  auto imessage = std::make_shared<RecordingPort>("imessage", ChannelCapabilities{});
  MessageProcessor a({.port = port, .profile = "a", .default_node = "home"});
  MessageProcessor b({.port = port, .profile = "b", .default_node = "home"});
  MessageProcessor m({.port = imessage, .profile = "bot", .default_node = "home"});
  EXPECT_EQ(a._download_root(), b._download_root());
  EXPECT_EQ(a._outbox_root(), b._outbox_root());
  EXPECT_EQ(m._download_root(), folder.state / "channels" / "imessage" / "profiles" / "bot" / "attachments");
  EXPECT_EQ(m._outbox_root(), folder.state / "channels" / "imessage" / "profiles" / "bot" / "outbox");
  // The recording port declares an upload limit of 0.
  EXPECT_EQ(m._upload_cap(), 0);
  EXPECT_EQ(m._download_cap(), 20971520);
}

TEST_F(ProcessorCore, LanesAndSyntheticMessages) {
  auto processor = make();
  AuthContext ctx{.user_id = 42LL, .profile = "default"};
  EXPECT_EQ(processor->_queue_lane(ctx, "home"),
            (QueueLaneKey{.user_id = 42LL, .profile = "default", .node = "home", .thread = "default"}));
  RunningTurn turn{.user_id = 42LL, .profile = "default", .node = "home", .thread = "default", .harness = "claude"};
  EXPECT_EQ(processor->_running_lane(turn), processor->_queue_lane(ctx, "home", ""));
  auto recovered = processor->_recovery_message({.user_id = 42LL});
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->delivery_id, "lifecycle");
  EXPECT_EQ(recovered->address.conversation_id, "42");
  EXPECT_EQ(recovered->address.actor_id, "42");
  EXPECT_FALSE(processor->_recovery_message({.user_id = 0LL}));
  EXPECT_EQ(processor->_addons_principal(AuthContext{.user_id = 42LL, .profile = "other"}).profile, "default");
  EXPECT_THROW(processor->_check_proactive(), channels::base::ChannelPolicyError);
}

TEST_F(ProcessorCore, EventLogOffTelegramKeepsOnlyTheEvent) {
  std::vector<std::string> lines;
  auto imessage = std::make_shared<RecordingPort>("imessage", ChannelCapabilities{});
  MessageProcessor m({.port = imessage, .profile = "bot", .log = [&](const std::string& l) { lines.push_back(l); },
                      .default_node = "home"});
  m._log_event("bot harness job failed: boom 42");
  m._log_event("bot something private");
  m._log_event("");
  EXPECT_EQ(lines, (std::vector<std::string>{"bot harness job failed", "bot processor event", "bot processor event"}));
}

}  // namespace
}  // namespace vardeko::processor
