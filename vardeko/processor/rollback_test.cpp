// The required-dial refusal, the kept reply and the harness switch rollback,
// against real dial files and settings files in a private state folder.
#include "vardeko/processor/rollback.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/mutate.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/turns_harness.hpp"
#include "vardeko/state/turns_model.hpp"

namespace vardeko::processor {
namespace {

namespace fs = std::filesystem;
using bot_settings::resolution_testing::SettingsWorld;
using Json = nlohmann::ordered_json;
using testing_support::write_file;

class DialGuard : public ::testing::Test, protected SettingsWorld {
 protected:
  DialGuard() { bot(); }
  state::Principal principal{.user_id = 42LL};
  const state::Principal* p() const { return &principal; }
  static std::optional<std::string> text(const fs::path& file) { return platform::files::read_file_if_exists(file); }
  static unsigned mode(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mode & 0777;
  }
};

// --- refusal ------------------------------------------------------------------------

TEST_F(DialGuard, OwnerRequiresAnotherModel) {
  put_settings(record(111, {{"required", {{"claude.model", "opus"}}}}));
  EXPECT_EQ(_required_dial_refusal(p(), "claude", "sonnet", std::nullopt), "The owner requires `opus`.");
  EXPECT_EQ(_required_dial_refusal(p(), "claude", "opus", std::nullopt), std::nullopt);
  EXPECT_EQ(_required_dial_refusal(p(), "claude", "OPUS", std::nullopt), std::nullopt) << "normalised to opus";
  EXPECT_EQ(_required_dial_refusal(p(), "claude", "no-such-model", std::nullopt), std::nullopt)
      << "an invalid value is left to the write";
  EXPECT_EQ(_required_dial_refusal(p(), "claude", "", std::nullopt), std::nullopt);
  EXPECT_EQ(_required_dial_refusal(p(), "codex", "sonnet", std::nullopt), std::nullopt) << "another harness's key";
}

TEST_F(DialGuard, ModelLineBeforeEffortLine) {
  put_settings(record(111, {{"required", {{"claude.model", "opus"}, {"claude.effort", "high"}}}}));
  EXPECT_EQ(_required_dial_refusal(p(), "claude", "sonnet", "low"),
            "The owner requires `opus`.\nThe owner requires `high`.");
  EXPECT_EQ(_required_dial_refusal(p(), "claude", std::nullopt, "low"), "The owner requires `high`.");
  EXPECT_EQ(_required_dial_refusal(p(), "claude", "opus", "high"), std::nullopt);
}

TEST_F(DialGuard, NoRefusalWhereTheStoreDoesNotServe) {
  put_settings(record(111, {{"required", {{"claude.model", "opus"}}}}));
  state::Principal imessage{.user_id = std::string("alice"), .channel = "imessage"};
  state::Principal wordy{.user_id = std::string("4x2")};
  EXPECT_EQ(_required_dial_refusal(&imessage, "claude", "sonnet", std::nullopt), std::nullopt);
  EXPECT_EQ(_required_dial_refusal(&wordy, "claude", "sonnet", std::nullopt), std::nullopt);
  EXPECT_EQ(_required_dial_refusal(nullptr, "claude", "sonnet", std::nullopt), std::nullopt);
  fs::remove(settings_file());
  EXPECT_EQ(_required_dial_refusal(p(), "claude", "sonnet", std::nullopt), std::nullopt) << "no settings file";
  HarnessDialRollback outside(&imessage, "claude");
  EXPECT_FALSE(outside.settings());
}

TEST_F(DialGuard, RefusalOfAnotherBotsSettingsReachesTheCaller) {
  put_settings(record(999, {{"required", {{"claude.model", "opus"}}}}));
  EXPECT_THROW(_required_dial_refusal(p(), "claude", "sonnet", std::nullopt), bot_settings::SettingsError);
}

TEST_F(DialGuard, KeptReplyCard) {
  write_file(state::_harness_file(p()), "codex");
  EXPECT_EQ(_harness_kept_reply(p(), "The owner requires `opus`."),
            "**Harness**\n\n| Field | Value |\n| --- | --- |\n| Harness | `codex` |\n\nThe owner requires "
            "`opus`.\nNothing was changed.");
}

// --- rollback --------------------------------------------------------------------

TEST_F(DialGuard, DialFilesComeBackExactly) {
  write_file(state::_harness_file(p()), "codex");
  write_file(state::_effort_file("claude", p()), "high");
  HarnessDialRollback rollback(p(), "claude");
  ASSERT_EQ(rollback.paths().size(), 5u);
  EXPECT_EQ(rollback.paths()[0].first, state::_harness_file(p()));
  EXPECT_EQ(rollback.paths()[4].first, state::_pinned_effort_file("claude", p()));
  EXPECT_FALSE(rollback.settings()->file_existed) << "a served user is recorded even without a settings file";

  state::write_harness("claude", p());
  state::write_model("haiku", "claude", p());
  state::write_effort("low", "claude", p());
  rollback.restore();
  EXPECT_EQ(text(state::_harness_file(p())), "codex");
  EXPECT_EQ(text(state::_effort_file("claude", p())), "high");
  EXPECT_FALSE(fs::exists(state::_model_file("claude", p())));
  EXPECT_FALSE(fs::exists(state::_pinned_model_file("claude", p())));
  EXPECT_FALSE(fs::exists(state::_pinned_effort_file("claude", p())));
  EXPECT_NE(_harness_kept_reply(p(), "x").find("| Harness | `codex` |"), std::string::npos)
      << "names the restored harness";
}

TEST_F(DialGuard, SettingsComeBackWithoutUndoingAnotherWriter) {
  observe();
  put_settings(
      record(111, {{"users", {{"42", {{"harness", "codex"}, {"claude.model", "haiku"}, {"stream", "full"}}}}}}));
  HarnessDialRollback rollback(p(), "claude");
  ASSERT_TRUE(rollback.settings());
  EXPECT_TRUE(rollback.settings()->file_existed);

  state::write_harness("claude", p());
  state::write_model("sonnet", "claude", p());
  // Meanwhile another writer changes the bot: a default, another user, and
  // this user's own stream choice.
  bot_settings::assign_personal("default", 43LL, "claude.model", "opus");
  bot_settings::assign_personal("default", 42LL, "stream", "summary");
  Json other = stored();
  other["defaults"]["ack"] = "on";
  put_settings(other);

  rollback.restore();
  Json after = stored();
  EXPECT_EQ(after["users"]["42"]["harness"], "codex");
  EXPECT_EQ(after["users"]["42"]["claude.model"], "haiku");
  EXPECT_FALSE(after["users"]["42"].contains("claude.effort"));
  EXPECT_EQ(after["users"]["42"]["stream"], "summary") << "a key the switch did not write stays as it is now";
  EXPECT_EQ(after["users"]["43"]["claude.model"], "opus");
  EXPECT_EQ(after["defaults"]["ack"], "on");
  EXPECT_EQ(mode(settings_file()), 0600u);
  EXPECT_EQ(state::current_harness(p()), "codex");
}

TEST_F(DialGuard, SettingsFileTheSwitchCreatedGoesAgain) {
  observe();
  ASSERT_FALSE(has_settings());
  HarnessDialRollback rollback(p(), "claude");
  state::write_model("haiku", "claude", p());
  ASSERT_TRUE(has_settings()) << "the store took the change and made the file";
  rollback.restore();
  EXPECT_FALSE(has_settings());
  EXPECT_FALSE(fs::exists(state::_pinned_model_file("claude", p())));
}

TEST_F(DialGuard, CreatedSettingsFileStaysWhenSomeoneElseWroteIntoIt) {
  observe();
  HarnessDialRollback rollback(p(), "claude");
  state::write_model("haiku", "claude", p());
  bot_settings::assign_personal("default", 43LL, "stream", "full");
  rollback.restore();
  ASSERT_TRUE(has_settings());
  Json after = stored();
  EXPECT_FALSE(after["users"].contains("42"));
  EXPECT_EQ(after["users"]["43"]["stream"], "full");
}

TEST_F(DialGuard, AFailedWriteBackStopsTheRestore) {
  write_file(state::_harness_file(p()), "codex");
  write_file(state::_pinned_effort_file("claude", p()), "high");
  HarnessDialRollback rollback(p(), "claude");
  write_file(state::_harness_file(p()), "claude");
  write_file(state::_pinned_effort_file("claude", p()), "low");
  {
    state::ScopedAtomicWriteFault fault(state::_harness_file(p()));
    EXPECT_THROW(rollback.restore(), OSError);
  }
  EXPECT_EQ(text(state::_pinned_effort_file("claude", p())), "low") << "entries after the failure are not written";
  rollback.restore();
  EXPECT_EQ(text(state::_harness_file(p())), "codex");
  EXPECT_EQ(text(state::_pinned_effort_file("claude", p())), "high");
}

TEST_F(DialGuard, DialFileThatIsNotUtf8FailsBeforeAnythingIsWritten) {
  write_file(state::_model_file("claude", p()), "\xFF\xFE");
  EXPECT_THROW(HarnessDialRollback(p(), "claude"), DecodeError);
}

TEST_F(DialGuard, ReadAndWriteBackRules) {
  fs::path file = folder.tmp / "sub" / "dial";
  EXPECT_EQ(_optional_text(file), std::nullopt);
  _restore_text(file, "value");
  EXPECT_EQ(_optional_text(file), "value");
  _restore_text(file, std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NO_THROW(_restore_text(file, std::nullopt)) << "removing a file already gone is no failure";
}

}  // namespace
}  // namespace vardeko::processor
