#include "vardeko/config/transport.hpp"

#include <gtest/gtest.h>

namespace vardeko::config {
namespace {

LoadContext context_with(platform::env::Environment env) {
  LoadContext c;
  c.home = "/home/u";
  c.env = std::move(env);
  return c;
}

TEST(Transport, DefaultsWithoutEnvironment) {
  ScopedLoadContext load(context_with({}));
  const auto& t = transport();
  EXPECT_EQ(t.POLL_TIMEOUT, 5);
  EXPECT_EQ(t.HTTP_TIMEOUT, 8);
  EXPECT_EQ(t.MAX_TURNS, 8);
  EXPECT_EQ(t.MAX_DOWNLOAD_BYTES, 20971520);
  EXPECT_EQ(t.MAX_UPLOAD_BYTES, 52428800);
  EXPECT_FALSE(t.FOLDER_LOCK);
  EXPECT_TRUE(t.RESIDENT_ENABLED);
  EXPECT_TRUE(t.DELETE_ATTACHMENTS_AFTER_TURN);
  EXPECT_EQ(t.WORKING_DIR, "/home/u");
}

TEST(Transport, HttpTimeoutFollowsThePollValues) {
  ScopedLoadContext load(context_with({{"VARDEKO_POLL_TIMEOUT", "25"}}));
  EXPECT_EQ(transport().HTTP_TIMEOUT, 28);
  ScopedLoadContext zero(context_with({{"VARDEKO_POLL_TIMEOUT", "0"}}));
  EXPECT_EQ(transport().POLL_TIMEOUT, 5);
  EXPECT_EQ(transport().HTTP_TIMEOUT, 8);
}

struct FlagCase {
  const char* var;
  std::optional<std::string> value;
  bool TransportSettings::*field;
  bool expected;
};

TEST(Transport, FlagsUseTheirOwnWordSets) {
  const FlagCase cases[] = {
      {"VARDEKO_FOLDER_LOCK", "On", &TransportSettings::FOLDER_LOCK, true},
      {"VARDEKO_FOLDER_LOCK", "YES", &TransportSettings::FOLDER_LOCK, true},
      {"VARDEKO_FOLDER_LOCK", "on ", &TransportSettings::FOLDER_LOCK, false},
      {"VARDEKO_FOLDER_LOCK", "enabled", &TransportSettings::FOLDER_LOCK, false},
      {"VARDEKO_DELETE_ATTACHMENTS_AFTER_TURN", "on", &TransportSettings::DELETE_ATTACHMENTS_AFTER_TURN, false},
      {"VARDEKO_DELETE_ATTACHMENTS_AFTER_TURN", "TRUE", &TransportSettings::DELETE_ATTACHMENTS_AFTER_TURN, true},
      {"VARDEKO_DELETE_ATTACHMENTS_AFTER_TURN", "", &TransportSettings::DELETE_ATTACHMENTS_AFTER_TURN, false},
      {"VARDEKO_RESIDENT", "Off", &TransportSettings::RESIDENT_ENABLED, false},
      {"VARDEKO_RESIDENT", "NO", &TransportSettings::RESIDENT_ENABLED, false},
      {"VARDEKO_RESIDENT", "disabled", &TransportSettings::RESIDENT_ENABLED, true},
      {"VARDEKO_RESIDENT", "", &TransportSettings::RESIDENT_ENABLED, true},
  };
  for (const auto& c : cases) {
    platform::env::Environment env;
    if (c.value) env[c.var] = *c.value;
    ScopedLoadContext load(context_with(env));
    EXPECT_EQ(transport().*c.field, c.expected) << c.var << "='" << c.value.value_or("") << "'";
  }
}

TEST(Transport, MaxTurnsAndWorkingDir) {
  ScopedLoadContext load(context_with({{"VARDEKO_MAX_TURNS", " 12 "}, {"VARDEKO_WORKING_DIR", "~/proj"}}));
  EXPECT_EQ(transport().MAX_TURNS, 12);
  EXPECT_EQ(transport().WORKING_DIR, "~/proj") << "not expanded";
}

TEST(PollStagger, SpreadsStartsUpToTheCap) {
  ScopedLoadContext load(context_with({}));
  EXPECT_DOUBLE_EQ(poll_stagger_seconds(0, 10), 0.0);
  EXPECT_DOUBLE_EQ(poll_stagger_seconds(-3, 10), 0.0);
  EXPECT_DOUBLE_EQ(poll_stagger_seconds(1, 3), 0.2);
  EXPECT_DOUBLE_EQ(poll_stagger_seconds(2, 3), 0.4);
  EXPECT_DOUBLE_EQ(poll_stagger_seconds(50, 51), 10.0);
  EXPECT_NEAR(poll_stagger_seconds(1, 60), 10.0 / 59.0, 1e-12);
  EXPECT_DOUBLE_EQ(poll_stagger_seconds(59, 60), 10.0);
  EXPECT_DOUBLE_EQ(poll_stagger_seconds(5, 1), 1.0);
  EXPECT_DOUBLE_EQ(poll_stagger_seconds(100, 2), 10.0);
}

}  // namespace
}  // namespace vardeko::config
