#include "vardeko/bot_api_server.hpp"

#include <gtest/gtest.h>

#include "testing/state_folder.hpp"

namespace vardeko::bot_api_server {
namespace {

TEST(PollPauseMarkers, AcknowledgeOnlyWhileAPauseStands) {
  testing_support::StateFolder folder("pause");
  const auto control = folder / "bot-api" / "control";
  EXPECT_EQ(control_dir(), control);
  EXPECT_FALSE(poll_is_paused("work"));
  mark_poll_hold("work");
  EXPECT_FALSE(std::filesystem::exists(control));  // nothing asked, nothing made
  clear_poll_hold("work");

  testing_support::write_file(control / "work.pause", "pause\n");
  std::filesystem::create_directory(control / "other.pause");  // a folder is no pause
  EXPECT_TRUE(poll_is_paused("work"));
  EXPECT_FALSE(poll_is_paused("other"));
  mark_poll_hold("work");
  EXPECT_EQ(folder.read(control / "work.acked"), "acked\n");
  clear_poll_hold("work");
  EXPECT_FALSE(std::filesystem::exists(control / "work.acked"));
}

}  // namespace
}  // namespace vardeko::bot_api_server
