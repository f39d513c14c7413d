#include "vardeko/opencode_completion.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vardeko::opencode_completion {
namespace {
using J = nlohmann::ordered_json;

J event(const std::string& type, J part, const std::string& session = "ses-1") {
  J e = {{"type", type}, {"sessionID", session}};
  if (!part.is_null()) e["part"] = std::move(part);
  return e;
}
J start(const std::string& id) { return event("step_start", {{"id", id}, {"type", "step-start"}}); }
J text(const std::string& id, const std::string& body) {
  return event("text", {{"id", id}, {"type", "text"}, {"text", body}});
}
J finish(const std::string& id, J reason = "stop") {
  J part = {{"id", id}, {"type", "step-finish"}};
  if (!reason.is_null()) part["reason"] = reason;
  return event("step_finish", part);
}
J tool(const std::string& id, const std::string& status = "completed") {
  return event("tool_use", {{"id", id},
                            {"type", "tool"},
                            {"tool", "bash"},
                            {"callID", "c-" + id},
                            {"state", {{"status", status}, {"input", J::object()}, {"output", "done"}}}});
}

J run(const std::vector<J>& events) {
  Observer observer;
  for (const auto& e : events) observer.observe(e);
  return observer.result();
}

TEST(OpenCodeObserver, AFinishedStepGivesItsText) {
  J ok = run({start("p0"), text("p1", "  The answer.  "), finish("p2")});
  EXPECT_EQ(ok, J::parse(R"({"type":"opencode.completed","sessionID":"ses-1","vardeko_reply":"The answer.",
      "vardeko_ok":true,"vardeko_opencode_checked":true,"vardeko_opencode_incomplete":false,
      "vardeko_completion_reason":"accepted"})"));
  EXPECT_EQ(run({start("p0"), text("a", "A"), text("b", "B"), finish("f")})["vardeko_reply"], "A\n\nB");
  EXPECT_EQ(run({start("p0"), text("d", "D"), tool("t"), text("f", "F"), finish("x")})["vardeko_reply"], "F");
  J same_finish_twice = run({start("p0"), text("a", "A"), finish("f"), finish("f")});
  EXPECT_EQ(same_finish_twice["vardeko_ok"], true);
}

TEST(OpenCodeObserver, IncompleteAndFailedStreams) {
  J inactive = run({{{"type", "other"}}, {{"type", "text"}, {"part", {{"text", "x"}}}}});
  EXPECT_EQ(inactive["vardeko_opencode_incomplete"], true);
  EXPECT_EQ(inactive["vardeko_completion_reason"], "missing_stop");
  EXPECT_TRUE(inactive["sessionID"].is_null());

  J new_step = run({start("p0"), text("a", "A"), finish("f"), text("b", "B")});
  EXPECT_EQ(new_step["vardeko_completion_reason"], "missing_stop");
  EXPECT_EQ(new_step["vardeko_opencode_incomplete"], true);
  EXPECT_EQ(run({start("p0"), text("a", "A"), finish("f", "length")})["vardeko_completion_reason"],
            "native_limit_or_unfinished");
  J no_text = run({start("p0"), finish("f")});
  EXPECT_EQ(no_text["vardeko_ok"], false);
  EXPECT_EQ(no_text["vardeko_completion_reason"], "accepted");

  struct Case {
    std::vector<J> events;
    const char* reason;
  };
  const Case failures[] = {
      {{start("p0"), event("error", nullptr)}, "native_error"},
      {{start("p0"), text("a", "A"), event("text", {{"id", "b"}, {"type", "text"}, {"text", "B"}}, "ses-2")},
       "mixed_session"},
      {{start("p0"), tool("t", "running")}, "unfinished_tool"},
      {{start("p0"), event("text", {{"id", "a"}, {"type", "reasoning"}, {"text", "x"}})}, "invalid_part_type"},
      {{start("p0"), J{{"type", 5}, {"sessionID", "ses-1"}}}, "invalid_event"},
      {{start("p0"), J{{"type", "text"}, {"part", {{"id", "a"}, {"type", "text"}, {"text", "x"}}}}},
       "invalid_session"},
  };
  for (const auto& c : failures) {
    J result = run(c.events);
    EXPECT_EQ(result["vardeko_completion_reason"], c.reason);
    EXPECT_EQ(result["vardeko_ok"], false);
    EXPECT_EQ(result["vardeko_opencode_incomplete"], false) << c.reason;
  }
}

TEST(OpenCodeObserver, UnreadableLinesCountOnlyOnceActive) {
  Observer observer;
  observer.invalid_event();
  EXPECT_FALSE(observer.failed);
  observer.observe(start("p0"));
  observer.invalid_event();
  EXPECT_EQ(observer.result()["vardeko_completion_reason"], "invalid_event");
}

}  // namespace
}  // namespace vardeko::opencode_completion
