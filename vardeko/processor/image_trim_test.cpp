// Lane image trimming against real session transcripts in a temp folder:
// the notice and its noun, the claude lane's resident process stopped only
// when a trim is due, and failures kept from the turn.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/state_folder.hpp"
#include "vardeko/processor/processor.hpp"
#include "vardeko/processor/test_support.hpp"
#include "vardeko/resident.hpp"
#include "vardeko/state/sessions.hpp"

namespace vardeko::processor {
namespace {

using channels::base::ChannelCapabilities;
using processor_testing::FlakyPort;
using processor_testing::OpenLane;
using testing_support::StateFolder;

constexpr std::string_view IMAGE_LINE = R"({"type":"image","source":{"type":"base64","data":"AAAA"}})";
constexpr std::string_view TEXT_LINE = R"({"type":"text","text":"hello"})";

// A transcript meter over "<cwd>/<session>.jsonl": a trim is due at two
// images or more, and trimming drops the image lines.
struct TranscriptMeter {
  static std::filesystem::path file(const std::optional<std::string>& id,
                                    const std::optional<std::filesystem::path>& cwd) {
    return *cwd / (*id + ".jsonl");
  }
  static std::vector<std::string> lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static long long images(const std::optional<std::string>& id, const std::optional<std::filesystem::path>& cwd) {
    if (!id || !cwd || !std::filesystem::exists(file(id, cwd))) return 0;
    long long count = 0;
    for (const auto& line : lines(file(id, cwd))) count += line == IMAGE_LINE;
    return count;
  }
};

struct ImageTrim : ::testing::Test {
  StateFolder folder{"image-trim"};
  std::shared_ptr<FlakyPort> port = std::make_shared<FlakyPort>("telegram", ChannelCapabilities{});
  std::vector<std::string> log;
  std::unique_ptr<OpenLane<MessageProcessor>> processor;
  AuthContext ctx;
  std::filesystem::path work = folder.tmp / "work";
  std::vector<std::string> pending_asked;

  ImageTrim() {
    std::filesystem::create_directories(folder.state);
    std::filesystem::create_directories(work);
    std::ofstream(folder / "access.json") << processor_testing::OWNER_42;
    processor = std::make_unique<OpenLane<MessageProcessor>>(
        MessageProcessorOptions{.port = port,
                                .profile = "default",
                                .policy = std::make_shared<processor_testing::OwnerPolicy>(),
                                .log = [this](const std::string& line) { log.push_back(line); },
                                .default_node = "home"});
    ctx = *processor->_authorize_message(processor_testing::private_message());
    processor->_context_meter.image_trim_pending = [this](const std::string& harness,
                                                          const std::optional<std::string>& id,
                                                          const std::optional<std::filesystem::path>& cwd) {
      pending_asked.push_back(harness);
      return TranscriptMeter::images(id, cwd) >= 2;
    };
    processor->_context_meter.trim_session_images = [](const std::string&, const std::optional<std::string>& id,
                                                       const std::optional<std::filesystem::path>& cwd) {
      // Rewrites the transcript without its image lines.
      if (!id || !cwd || !std::filesystem::exists(TranscriptMeter::file(id, cwd))) return 0LL;
      auto lines = TranscriptMeter::lines(TranscriptMeter::file(id, cwd));
      long long removed = 0;
      std::ofstream out(TranscriptMeter::file(id, cwd), std::ios::trunc);
      for (const auto& line : lines) {
        if (line == IMAGE_LINE) {
          ++removed;
        } else {
          out << line << "\n";
        }
      }
      return removed;
    };
  }

  void session(const std::string& harness, const std::string& id, int images) {
    state::write_session_id("home", id, harness, {.principal = &*ctx.principal, .thread = "default"});
    std::ofstream out(work / (id + ".jsonl"));
    out << TEXT_LINE << "\n";
    for (int i = 0; i < images; ++i) out << IMAGE_LINE << "\n";
  }
  std::string notice(const std::string& count_and_noun) {
    return "I removed " + count_and_noun +
           " from this session transcript so the next turn stays light. The file names are still in the thread.";
  }
};

TEST_F(ImageTrim, RemovesImagesAndTellsTheChat) {
  session("codex", "c1", 3);
  processor->_trim_lane_images(ctx, "home", "codex", std::string("default"), work.string());
  EXPECT_EQ(port->texts(), std::vector<std::string>{notice("3 images")});
  EXPECT_EQ(TranscriptMeter::lines(work / "c1.jsonl"), std::vector<std::string>{std::string(TEXT_LINE)});
  EXPECT_TRUE(pending_asked.empty());  // only claude asks before it trims

  port->sent.clear();
  session("opencode", "o1", 1);
  processor->_trim_lane_images(ctx, "home", "opencode", std::string("default"), work.string());
  EXPECT_EQ(port->texts(), std::vector<std::string>{notice("1 image")});

  port->sent.clear();
  processor->_trim_lane_images(ctx, "home", "opencode", std::string("default"), work.string());
  EXPECT_TRUE(port->sent.empty());  // nothing left to remove
  EXPECT_TRUE(log.empty());
}

TEST_F(ImageTrim, EmptyWorkingDirGivesTheMeterNoFolder) {
  session("grok", "g1", 2);
  std::optional<std::filesystem::path> seen = std::filesystem::path("unset");
  processor->_context_meter.trim_session_images = [&](const std::string&, const std::optional<std::string>&,
                                                      const std::optional<std::filesystem::path>& cwd) {
    seen = cwd;
    return 0LL;
  };
  processor->_trim_lane_images(ctx, "home", "grok", std::nullopt, "");
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_TRUE(port->sent.empty());
}

TEST_F(ImageTrim, ClaudeLaneStopsItsResidentProcessOnlyWhenATrimIsDue) {
  std::string key = resident::lane_key("default", "42", "home", "default", "claude", "telegram");
  auto resident_session = resident::spawn(key, {"sleep", "30"}, work.string(), "claude");
  ASSERT_TRUE(resident::pool().get(key));

  session("claude", "k1", 1);  // below the stand-in's threshold of two
  processor->_trim_lane_images(ctx, "home", "claude", std::nullopt, work.string());
  EXPECT_TRUE(resident::pool().get(key)) << "no trim due: the process stays";
  EXPECT_EQ(port->texts(), std::vector<std::string>{notice("1 image")});

  port->sent.clear();
  session("claude", "k2", 2);
  processor->_trim_lane_images(ctx, "home", "claude", std::nullopt, work.string());
  EXPECT_FALSE(resident::pool().get(key));
  EXPECT_TRUE(resident_session->proc->poll().has_value()) << "the resident process was stopped";
  EXPECT_EQ(port->texts(), std::vector<std::string>{notice("2 images")});
  EXPECT_EQ(pending_asked, (std::vector<std::string>{"claude", "claude"}));

  // Due again with no resident process: the kill is a no-op and the trim runs.
  port->sent.clear();
  session("claude", "k3", 4);
  processor->_trim_lane_images(ctx, "home", "claude", std::nullopt, work.string());
  EXPECT_EQ(port->texts(), std::vector<std::string>{notice("4 images")});
}

TEST_F(ImageTrim, FailuresAreLoggedAndSwallowed) {
  session("codex", "c2", 2);
  port->fail_sends = true;
  EXPECT_NO_THROW(processor->_trim_lane_images(ctx, "home", "codex", std::string("default"), work.string()));
  EXPECT_EQ(log, std::vector<std::string>{"default image trim failed: chat unreachable"});
  EXPECT_EQ(TranscriptMeter::images(std::string("c2"), work), 0) << "the images stay removed";

  log.clear();
  processor->_context_meter.trim_session_images = [](const std::string&, const std::optional<std::string>&,
                                                     const std::optional<std::filesystem::path>&) -> long long {
    throw std::runtime_error("database is locked");
  };
  processor->_trim_lane_images(ctx, "home", "codex", std::string("default"), work.string());
  EXPECT_EQ(log, std::vector<std::string>{"default image trim failed: database is locked"});
}

}  // namespace
}  // namespace vardeko::processor
