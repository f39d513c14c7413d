// The request router wrapper against the real profile registry's switch and
// a host call that records what it is given (or fails as told).
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::RecordingPort;
using testing_support::StateFolder;

constexpr std::string_view DOWN_BLOCK =
    "readiness: unavailable\nClassification could not be completed. Interpret the original request under existing "
    "permissions.";

Json json(const char* text) { return std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(text)); }

class RouterProcessor : public MessageProcessor {
 public:
  using MessageProcessor::MessageProcessor;
  std::pair<std::optional<std::string>, Json> _router_prepend(
      const std::optional<std::string>& text, const request_router_host::PrependOptions& options) override {
    calls.push_back(options);
    texts.push_back(text);
    if (host) return host(text, options);
    return MessageProcessor::_router_prepend(text, options);
  }
  void remember(std::string role, std::string text) { _convlog.record(42LL, "home", "default", role, text); }
  std::function<std::pair<std::optional<std::string>, Json>(const std::optional<std::string>&,
                                                            const request_router_host::PrependOptions&)>
      host{};
  std::vector<request_router_host::PrependOptions> calls;
  std::vector<std::optional<std::string>> texts;
};

struct RequestRouter : ::testing::Test {
  StateFolder folder{"request-router"};
  std::shared_ptr<RecordingPort> port = std::make_shared<RecordingPort>("telegram", ChannelCapabilities{});
  std::vector<std::string> log;
  std::unique_ptr<RouterProcessor> processor;

  RequestRouter() {
    std::filesystem::create_directories(folder.state);
    profiles::upsert_profile("default");
    profiles::set_request_router("default", true);
    processor = std::make_unique<RouterProcessor>(MessageProcessorOptions{
        .port = port, .profile = "default", .log = [this](const std::string& line) { log.push_back(line); }});
  }
  static RouterOptions options() {
    return RouterOptions{.user_id = 42LL, .active = "home", .thread = "default", .working_dir = "/work/home",
                         .turn_id = "0123456789abcdef"};
  }
  static std::pair<std::optional<std::string>, Json> outcome(const char* body, std::optional<std::string> owner) {
    return {owner, json(body)};
  }
};

TEST_F(RequestRouter, EarlyExitsNeverConsultTheHost) {
  auto group = options();
  group.group = true;
  auto slash = options();
  slash.slash_origin = true;
  EXPECT_EQ(processor->_with_request_router("hello", group), (std::pair<std::string, std::string>{"hello", ""}));
  EXPECT_EQ(processor->_with_request_router("hello", slash), (std::pair<std::string, std::string>{"hello", ""}));
  EXPECT_EQ(processor->_with_request_router("/status", options()),
            (std::pair<std::string, std::string>{"/status", ""}));
  EXPECT_TRUE(processor->calls.empty());
  // A blank before the "/" is no command.
  processor->host = [](auto&, auto&) { return outcome(R"({"block": "b"})", " /status"); };
  EXPECT_EQ(processor->_with_request_router(" /status", options()),
            (std::pair<std::string, std::string>{" /status", "b"}));
  // An absent text counts as empty and goes to the host unchanged.
  processor->_with_request_router(std::nullopt, options());
  EXPECT_EQ(processor->texts.back(), std::nullopt);
  EXPECT_TRUE(log.empty());
}

TEST_F(RequestRouter, SwitchedOffGivesNoBlockAndNoLine) {
  profiles::set_request_router("default", false);
  EXPECT_EQ(processor->_with_request_router("hello", options()), (std::pair<std::string, std::string>{"hello", ""}));
  EXPECT_TRUE(processor->calls.empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(RequestRouter, RecentTurnsFromTheLogOrAsGiven) {
  processor->remember("owner", "earlier question");
  processor->remember("assistant", "earlier answer");
  processor->remember("owner", "hello");  // the current message itself
  processor->host = [](auto&, auto&) { return outcome(R"({"block": "kind: ask"})", "hello"); };
  EXPECT_EQ(processor->_with_request_router("hello", options()),
            (std::pair<std::string, std::string>{"hello", "kind: ask"}));
  EXPECT_EQ(processor->calls.back().recent, "owner: earlier question\nassistant: earlier answer");

  auto given = options();
  given.router_prior = json(R"([{"role": "owner", "text": "given"}])");
  processor->_with_request_router("hello", given);
  EXPECT_EQ(processor->calls.back().recent, "owner: given");
  given.router_prior = json("[]");
  processor->_with_request_router("hello", given);
  EXPECT_EQ(processor->calls.back().recent, "");
  const auto& call = processor->calls.back();
  EXPECT_EQ(call.profile, "default");
  EXPECT_EQ(call.turn_id, "0123456789abcdef");
  EXPECT_EQ(call.working_dir, std::filesystem::path("/work/home"));
  EXPECT_FALSE(call.decide);
}

TEST_F(RequestRouter, NodeAndPartitionComeFromTheContextWhenGiven) {
  processor->host = [](auto&, auto&) { return outcome(R"({"block": ""})", "hello"); };
  auto given = options();
  given.node = "given-node";
  given.partition = json(R"({"node": "given-node"})");
  processor->_with_request_router("hello", given);
  EXPECT_EQ(processor->calls.back().node, "given-node");
  given.ctx = AuthContext{.user_id = 42LL, .profile = "default", .group_chat_id = -100LL, .group_node = "team"};
  processor->_with_request_router("hello", given);
  EXPECT_EQ(processor->calls.back().node, "team");
  EXPECT_EQ(processor->calls.back().partition->dump(),
            R"({"account":"","channel":"telegram","bot":"default","principal":"42","node":"team"})");
}

TEST_F(RequestRouter, CapturesAreReplayedOnlyForTheSameText) {
  processor->host = [](auto&, auto&) { return outcome(R"({"block": "x"})", "hello"); };
  auto raw = json(R"({"functions": {"request.classify": {"kind": "ask"}}})");
  auto run = [&](std::variant<std::monostate, SpawnClassify, Json> classify) {
    RouterOptions o{.user_id = 42LL, .active = "home", .thread = "default", .working_dir = "/work/home",
                    .turn_id = "0123456789abcdef", .classify_raw = std::move(classify)};
    processor->_with_request_router("hello", o);
    return processor->calls.back();
  };
  auto replay = [](const request_router_host::PrependOptions& call) { return call.decide({}, nullptr, {}); };

  auto matching = run(SpawnClassify{.text = "hello", .raw = raw, .concern_stamp = json(R"(["s"])"),
                                    .ask_concerns = false, .concern_form = json(R"("labels")"),
                                    .host_context = json(R"({"bot_slug": "default"})")});
  ASSERT_TRUE(matching.decide);
  EXPECT_EQ(replay(matching), raw);
  EXPECT_EQ(matching.captured_result, raw);
  EXPECT_EQ(matching.ask_concerns, false);
  EXPECT_EQ(matching.concern_form.value()->dump(), R"("labels")");
  EXPECT_EQ(matching.concern_stamp->dump(), R"(["s"])");
  EXPECT_EQ(matching.host_context->dump(), R"({"bot_slug":"default"})");

  auto other_text = run(SpawnClassify{.text = "something else", .raw = raw});
  EXPECT_FALSE(other_text.decide);
  EXPECT_FALSE(other_text.captured_result);

  auto unusable = run(SpawnClassify{.text = "hello", .raw = nullptr});
  ASSERT_TRUE(unusable.decide);
  try {
    replay(unusable);
    ADD_FAILURE() << "the replay answered";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "request.classify already ran");
  }

  auto plain = run(raw);
  ASSERT_TRUE(plain.decide);
  EXPECT_EQ(replay(plain), raw);
  EXPECT_EQ(plain.ask_concerns, std::nullopt);
  EXPECT_EQ(plain.concern_form, std::nullopt);

  EXPECT_FALSE(run(json(R"({"functions": {"route.effort": {}}})")).decide);
  EXPECT_FALSE(run(std::monostate{}).decide);
}

TEST_F(RequestRouter, FailuresNeverReachTheTurn) {
  struct Case {
    std::string name;
    std::function<std::pair<std::optional<std::string>, Json>()> host;
    std::pair<std::string, std::string> result;
    std::vector<std::string> log;
  };
  std::vector<Case> cases = {
      {"host raises", [] () -> std::pair<std::optional<std::string>, Json> { throw ValueError("secret detail"); },
       {"hello", std::string(DOWN_BLOCK)}, {"default request router failed: ValueError"}},
      {"switch goes off meanwhile",
       [] {
         profiles::set_request_router("default", false);
         return outcome(R"({"block": "late"})", "hello");
       },
       {"hello", ""}, {}},
      {"no block entry", [] { return outcome(R"({"called": true})", "hello"); }, {"hello", ""}, {}},
      {"block not a string", [] { return outcome(R"({"block": 7})", "hello"); }, {"hello", ""}, {}},
      {"outcome not a mapping", [] { return outcome(R"("odd")", std::nullopt); }, {"hello", ""}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    profiles::set_request_router("default", true);
    log.clear();
    processor->host = [&c](auto&, auto&) { return c.host(); };
    EXPECT_EQ(processor->_with_request_router("hello", options()), c.result);
    EXPECT_EQ(log, c.log);
  }
}

TEST_F(RequestRouter, TheHostWithoutADecisionRuntimeGivesTheUnavailableBlock) {
  EXPECT_EQ(processor->_with_request_router("hello", options()),
            (std::pair<std::string, std::string>{"hello", std::string(DOWN_BLOCK)}));
  EXPECT_TRUE(log.empty());
}

TEST(RequestRouterHost, BoundedRecentKeepsTheNewestRowsThatFit) {
  auto rows = nlohmann::ordered_json::parse(
      R"([{"role": "owner", "text": "aaaa"}, "skipped", {"role": "assistant", "text": "bb"}, {"role": "owner", "text": "c"}])");
  EXPECT_EQ(request_router_host::bounded_recent(rows), "owner: aaaa\nassistant: bb\nowner: c");
  EXPECT_EQ(request_router_host::bounded_recent(rows, 25), "assistant: bb\nowner: c");
  EXPECT_EQ(request_router_host::bounded_recent(nlohmann::ordered_json::array()), "");
}

}  // namespace
}  // namespace vardeko::processor
