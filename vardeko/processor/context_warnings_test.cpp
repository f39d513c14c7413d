// Context-window and transcript-size warnings: once per mark, lane and
// harness, forgotten by a lane clear, kept after a failed send, and off
// when the user switched them off. Sizes are measured on real files.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/state/sessions.hpp"
#include "vardeko/state/store.hpp"
#include "vardeko/state/turns_switches.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::FlakyPort;
using processor_testing::OpenLane;
using testing_support::StateFolder;

const std::string HALF_55 =
    "Context window is at 55%. Halfway. Plenty of room \xE2\x80\x94 `/compact` only if you want a smaller thread.";

struct Warnings : ::testing::Test {
  StateFolder folder{"warnings"};
  std::shared_ptr<FlakyPort> port = std::make_shared<FlakyPort>("telegram", ChannelCapabilities{});
  std::vector<std::string> log;
  std::unique_ptr<OpenLane<MessageProcessor>> processor;
  AuthContext ctx;
  std::filesystem::path sessions = folder.tmp / "sessions";

  Warnings() {
    std::filesystem::create_directories(folder.state);
    std::ofstream(folder / "access.json") << processor_testing::OWNER_42;
    std::filesystem::create_directories(sessions);
    processor = std::make_unique<OpenLane<MessageProcessor>>(
        MessageProcessorOptions{.port = port,
                                .profile = "default",
                                .policy = std::make_shared<processor_testing::OwnerPolicy>(),
                                .log = [this](const std::string& line) { log.push_back(line); },
                                .default_node = "home"});
    ctx = *processor->_authorize_message(processor_testing::private_message());
    // The session files of a lane: <session id>.jsonl in a temp folder.
    auto file_size = [this](const std::string&, const std::optional<std::string>& id,
                            const std::optional<std::filesystem::path>&) -> std::optional<long long> {
      if (!id) return std::nullopt;
      auto path = sessions / (*id + ".jsonl");
      if (!std::filesystem::exists(path)) return std::nullopt;
      return static_cast<long long>(std::filesystem::file_size(path));
    };
    processor->_context_meter.session_size_bytes = file_size;
    processor->_context_meter.session_image_bytes = [this](const std::string&, const std::optional<std::string>& id,
                                                           const std::optional<std::filesystem::path>&)
        -> std::optional<long long> { return image_bytes.count(id.value_or("")) ? image_bytes[*id] : 0; };
    processor->_context_meter.working_dir = [](const AuthContext&) { return std::nullopt; };
  }

  void transcript(const std::string& id, long long bytes) {
    std::ofstream(sessions / (id + ".jsonl"), std::ios::binary) << std::string(bytes, 'x');
  }
  // The session of the user's current lane, which the measures read.
  void use_session(const std::string& id) {
    const state::Principal* who = &*ctx.principal;
    state::write_session_id(nodes::active_node(who), id, state::current_harness(who),
                            {.principal = &*ctx.principal, .thread = std::nullopt});
  }

  std::map<std::string, long long> image_bytes;
};

TEST_F(Warnings, ContextMarksFireOncePerMarkAndAfterAClear) {
  std::vector<std::pair<long long, std::vector<std::string>>> steps = {
      {49, {}},
      {50, {"Context window is at 50%. Halfway. Plenty of room \xE2\x80\x94 `/compact` only if you want a smaller "
            "thread."}},
      {79, {}},
      {80, {"Context window is at 80%. `/compact` or `/new` if replies feel thin."}},
      {90, {}},
  };
  for (const auto& [percent, sent] : steps) {
    port->sent.clear();
    processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", percent);
    EXPECT_EQ(port->texts(), sent) << percent;
  }
  processor->_clear_concierge_lane(ctx, "home", std::nullopt, std::string("claude"));
  port->sent.clear();
  processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", 55);
  EXPECT_EQ(port->texts(), std::vector<std::string>{HALF_55});
}

TEST_F(Warnings, FirstHighReadingSendsOneWarningAndHarnessesAreApart) {
  processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", 85);
  processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", 90);
  processor->_emit_context_warn(ctx, "home", std::nullopt, "codex", 55);
  processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", std::nullopt);
  EXPECT_EQ(port->texts(), (std::vector<std::string>{
                               "Context window is at 85%. `/compact` or `/new` if replies feel thin.", HALF_55}));
  EXPECT_EQ(processor->context_marks(processor->_mark_key(ctx, "home", std::nullopt, "claude")),
            (ack::Marks{50, 80}));
}

TEST_F(Warnings, SwitchedOffLeavesMarksAloneUntilSwitchedOn) {
  state::write_context_warn("default", "off", "telegram", &*ctx.principal);
  processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", 85);
  EXPECT_TRUE(port->sent.empty());
  EXPECT_FALSE(processor->context_marks(processor->_mark_key(ctx, "home", std::nullopt, "claude")));
  state::write_context_warn("default", "on", "telegram", &*ctx.principal);
  processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", 85);
  processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", 85);
  EXPECT_EQ(port->sent.size(), 1u);
}

TEST_F(Warnings, FailedSendIsLoggedAndNotRepeated) {
  port->fail_sends = true;
  processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", 60);
  port->fail_sends = false;
  processor->_emit_context_warn(ctx, "home", std::nullopt, "claude", 60);
  EXPECT_TRUE(port->sent.empty());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "default context warn send failed: chat unreachable");
}

TEST_F(Warnings, SessionSizeFromTheTranscriptFileWithImageNote) {
  use_session("s1");
  // No transcript stored yet: no size, no warning, and nothing recorded as announced.
  processor->_emit_session_size_warn(ctx, "home", std::nullopt, "claude");
  EXPECT_TRUE(port->sent.empty());

  transcript("s1", 12582912);
  image_bytes["s1"] = 6291456;
  processor->_emit_session_size_warn(ctx, "home", std::nullopt, "claude");
  processor->_emit_session_size_warn(ctx, "home", std::nullopt, "claude");
  ASSERT_EQ(port->sent.size(), 1u);
  EXPECT_EQ(port->last(),
            "\xF0\x9F\x93\xA6 This session's transcript is 12 MB and growing. Consider /new at a good stopping point "
            "to keep turns fast.\n\xF0\x9F\x96\xBC\xEF\xB8\x8F Mostly images: 6 MB of the 12 MB is rendered PDF pages "
            "or photos the agent read, and the model re-ships them every turn. Have it write the numbers you need to "
            "a notes file instead of re-reading the file.");

  use_session("s2");
  transcript("s2", 25000000);
  image_bytes["s2"] = 6291455;
  port->sent.clear();
  processor->_emit_session_size_warn(ctx, "home", std::nullopt, "codex");
  EXPECT_EQ(port->texts(), std::vector<std::string>{
                               "\xF0\x9F\x93\xA6 This session's transcript is 23 MB \xE2\x80\x94 very large. Turns "
                               "can start failing with network-style errors at this size. Start a fresh thread with "
                               "/new soon."});
  EXPECT_EQ(processor->size_marks(processor->_mark_key(ctx, "home", std::nullopt, "codex")),
            (ack::Marks{10485760, 20971520}));
}

TEST_F(Warnings, SizeWarningsOffAndFailingMeasures) {
  use_session("s1");
  transcript("s1", 10485760);
  state::write_transcript_warn("off", &*ctx.principal);
  processor->_emit_session_size_warn(ctx, "home", std::nullopt, "claude");
  EXPECT_TRUE(port->sent.empty());
  state::write_transcript_warn("on", &*ctx.principal);

  processor->_context_meter.session_size_bytes = [](const std::string&, const std::optional<std::string>&,
                                                    const std::optional<std::filesystem::path>&)
      -> std::optional<long long> { throw std::runtime_error("disk gone"); };
  processor->_emit_session_size_warn(ctx, "home", std::nullopt, "claude");
  EXPECT_TRUE(port->sent.empty());
  EXPECT_EQ(log, std::vector<std::string>{"default session size failed: disk gone"});

  processor->_context_meter.percent = [](const std::string&, const std::optional<std::string>&,
                                         const std::optional<std::filesystem::path>&,
                                         const std::optional<nlohmann::ordered_json>&,
                                         const std::optional<std::string>&) -> std::optional<long long> {
    throw std::runtime_error("meter broken");
  };
  EXPECT_EQ(processor->_lane_context_percent(ctx), std::nullopt);
  EXPECT_EQ(log.back(), "default context percent failed: meter broken");
}

TEST_F(Warnings, ContextPercentReadsTheCurrentLane) {
  use_session("s9");
  std::optional<std::string> seen_session;
  std::string seen_harness;
  processor->_context_meter.percent = [&](const std::string& harness, const std::optional<std::string>& id,
                                          const std::optional<std::filesystem::path>&,
                                          const std::optional<nlohmann::ordered_json>&,
                                          const std::optional<std::string>&) -> std::optional<long long> {
    seen_harness = harness;
    seen_session = id;
    return 42;
  };
  EXPECT_EQ(processor->_lane_context_percent(ctx), 42);
  EXPECT_EQ(seen_harness, state::current_harness(&*ctx.principal));
  EXPECT_EQ(seen_session, std::optional<std::string>("s9"));
}

}  // namespace
}  // namespace vardeko::processor
