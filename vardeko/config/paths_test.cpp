#include "vardeko/config/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace vardeko::config {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

LoadContext context_with(const fs::path& home, platform::env::Environment env = {}) {
  LoadContext c;
  c.home = home;
  c.env = std::move(env);
  return c;
}

TEST(StatePaths, DefaultFolderIsDotVardekoInHome) {
  ScopedLoadContext load(context_with("/home/someone"));
  EXPECT_EQ(STATE_DIR(), "/home/someone/.vardeko");
  EXPECT_EQ(state_paths().ACCESS_FILE, "/home/someone/.vardeko/access.json");
}

TEST(StatePaths, EveryFileFollowsTheStateFolderAndMovablesMoveAlone) {
  ScopedLoadContext load(context_with("/home/x", {{"VARDEKO_STATE_DIR", "rel/state"},
                                                  {"VARDEKO_DOWNLOAD_DIR", "/dl"}}));
  const auto& p = state_paths();
  EXPECT_EQ(p.STATE_DIR, "rel/state") << "taken verbatim, relative stays relative";
  for (const fs::path* f : {&p.SEND_PROFILE_FILE, &p.OFFSET_FILE, &p.PROFILES_FILE, &p.LOCK_FILE, &p.LOG_FILE,
                            &p.UNLOCKS_FILE, &p.STEER_DIR, &p.OUTBOX_DIR, &p.ORV_DB, &p.VARDEKO_CREDENTIAL_FILE}) {
    EXPECT_EQ(f->parent_path(), "rel/state") << *f;
  }
  EXPECT_EQ(p.LOCK_FILE.filename(), "daemon.lock");
  EXPECT_EQ(p.ORV_DB.filename(), "orv-sessions.db");
  EXPECT_EQ(p.DOWNLOAD_DIR, "/dl");
}

TEST(StatePaths, EmptyMovableValueIsTakenAsWritten) {
  ScopedLoadContext load(context_with("/h", {{"VARDEKO_OUTBOX_DIR", ""}}));
  EXPECT_EQ(state_paths().OUTBOX_DIR, "");
}

TEST(EnsureStateDir, CreatesPrivateFolderAndTightensAnExistingOne) {
  TempDir tmp;
  fs::path state = tmp / "a" / "state";
  ScopedLoadContext load(context_with(tmp.path(), {{"VARDEKO_STATE_DIR", state.string()}}));
  EXPECT_EQ(ensure_state_dir(), state);
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(state.c_str(), 0755);
  ensure_state_dir();
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EnsureStateDir, EmptySettingIsTheWorkingFolder) {
  TempDir tmp;
  fs::path work = tmp / "work";
  fs::create_directories(work);
  ::chmod(work.c_str(), 0755);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  ScopedLoadContext load(context_with(tmp.path(), {{"VARDEKO_STATE_DIR", ""}}));
  fs::path got;
  EXPECT_NO_THROW(got = ensure_state_dir());
  fs::current_path(before);
  EXPECT_EQ(got, STATE_DIR());
  EXPECT_EQ(got / "access.json", "access.json") << "files lie in the working folder";
  struct stat st {};
  ASSERT_EQ(::stat(work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(EnsureStateDir, FileInTheWayIsAnError) {
  TempDir tmp;
  write_file(tmp / "blocker", "x");
  ScopedLoadContext load(context_with(tmp.path(), {{"VARDEKO_STATE_DIR", (tmp / "blocker" / "s").string()}}));
  EXPECT_THROW(ensure_state_dir(), std::runtime_error);
}

struct MultiUserCase {
  std::optional<std::string> env;
  std::optional<std::string> file;
  bool expected;
};

TEST(MultiUser, EnvironmentCanOnlyTurnItOnAndTheMarkerFileDecidesOtherwise) {
  const MultiUserCase cases[] = {
      {"TRUE", std::nullopt, true}, {"yes", "off", true},        {"on", std::nullopt, false},
      {" 1", std::nullopt, false},  {"on", "On\n", true},         {std::nullopt, "off", false},
      {std::nullopt, "", false},    {std::nullopt, " yes ", true}, {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    platform::env::Environment env{{"VARDEKO_STATE_DIR", tmp.path().string()}};
    if (c.env) env["VARDEKO_ENABLE_MULTI_USER"] = *c.env;
    ScopedLoadContext load(context_with(tmp.path(), env));
    if (c.file) write_file(tmp / "multi-user", *c.file);
    EXPECT_EQ(multi_user_enabled(), c.expected) << c.env.value_or("<unset>") << " / " << c.file.value_or("<none>");
  }
}

TEST(MultiUser, FolderInPlaceOfTheMarkerMeansOff) {
  TempDir tmp;
  ScopedLoadContext load(context_with(tmp.path(), {{"VARDEKO_STATE_DIR", tmp.path().string()}}));
  fs::create_directories(tmp / "multi-user");
  EXPECT_FALSE(multi_user_enabled());
}

TEST(PointerFile, PrefersTheCurrentNameUnlessOnlyTheOlderExists) {
  TempDir tmp;
  ScopedLoadContext load(context_with(tmp.path(), {{"VARDEKO_STATE_DIR", tmp.path().string()}}));
  EXPECT_EQ(_pointer_file(), tmp / "tarnix.json");
  write_file(tmp / "wrengal.json", "{}");
  EXPECT_EQ(_pointer_file(), tmp / "wrengal.json");
  write_file(tmp / "tarnix.json", "{}");
  EXPECT_EQ(_pointer_file(), tmp / "tarnix.json");
}

TEST(TurnSendEnv, CarriesTheTrimmedProfileTwiceInOrder) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(turn_send_env("  work "), (Entries{{"VARDEKO_TURN_PROFILE", "work"}, {"VARDEKO_SEND_PROFILE", "work"}}));
  EXPECT_TRUE(turn_send_env("   ").empty());
  EXPECT_TRUE(turn_send_env(std::nullopt).empty());
}

TEST(OutboundSendProfile, EnvironmentThenFileThenDefault) {
  TempDir tmp;
  ScopedLoadContext load(context_with(tmp.path(), {{"VARDEKO_STATE_DIR", tmp.path().string()}}));
  testing_support::ScopedEnv env;
  env.unset("VARDEKO_SEND_PROFILE").unset("VARDEKO_TURN_PROFILE");
  EXPECT_EQ(outbound_send_profile(), "default");
  write_file(tmp / "send-profile", "\n");
  EXPECT_EQ(outbound_send_profile(), "default");
  write_file(tmp / "send-profile", " filed \n");
  EXPECT_EQ(outbound_send_profile(), "filed");
  env.set("VARDEKO_TURN_PROFILE", "turn");
  EXPECT_EQ(outbound_send_profile(), "turn");
  env.set("VARDEKO_SEND_PROFILE", "  ");
  EXPECT_EQ(outbound_send_profile(), "turn") << "a blank send profile falls through";
  env.set("VARDEKO_SEND_PROFILE", "send");
  EXPECT_EQ(outbound_send_profile(), "send");
}

TEST(FixedNames, ServiceAndSecretNames) {
  EXPECT_EQ(WINSVC_TASK_NAME, "Vardeko\\Bridge");
  EXPECT_EQ(WINSVC_TASK_NAME.size(), 14u);
  EXPECT_EQ(LEGACY_LAUNCHD_LABELS(), std::vector<std::string>{"com.odrelle.vardeko-bridge"});
  EXPECT_EQ(LAUNCHD_LABEL, "com.vardeko.bridge");
  EXPECT_EQ(KEYCHAIN_SERVICE, "vardeko");
}

}  // namespace
}  // namespace vardeko::config
