#include "vardeko/bot_credentials.hpp"

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace vardeko::bot_credentials {
namespace {

TEST(SanitizeEnvironment, DropsEveryBotTokenVariableWhateverItsCase) {
  const platform::env::Environment source{
      {"VARDEKO_BOT_TOKEN", "1:a"},        {"vardeko_bot_token_work", "2:b"}, {"TELEGRAM_BOT_TOKEN_X", "3:c"},
      {"Telegram_Bot_Token", "4:d"},       {"MY_VARDEKO_BOT_TOKEN", "keep"},  {"VARDEKO_BOT_TOKE", "keep"},
      {"TELEGRAM_BOT", "keep"},            {"PATH", "/bin"},                  {"OPENROUTER_API_KEY", "k"},
  };
  const platform::env::Environment copy = source;
  platform::env::Environment clean = sanitize_environment(source);
  EXPECT_EQ(clean, (platform::env::Environment{{"MY_VARDEKO_BOT_TOKEN", "keep"},
                                               {"OPENROUTER_API_KEY", "k"},
                                               {"PATH", "/bin"},
                                               {"TELEGRAM_BOT", "keep"},
                                               {"VARDEKO_BOT_TOKE", "keep"}}));
  EXPECT_EQ(source, copy) << "the source stays as it was";
}

TEST(SanitizeEnvironment, WithoutAnArgumentUsesTheProcessEnvironmentNow) {
  testing_support::ScopedEnv env;
  env.set("VARDEKO_BOT_TOKEN_HOME", "5:e").set("H3_SANITIZE_PROBE", "seen");
  platform::env::Environment clean = sanitize_environment();
  EXPECT_EQ(clean.count("VARDEKO_BOT_TOKEN_HOME"), 0u);
  EXPECT_EQ(clean.at("H3_SANITIZE_PROBE"), "seen");
  EXPECT_EQ(platform::env::get("VARDEKO_BOT_TOKEN_HOME"), "5:e") << "the process keeps its own";
}

}  // namespace
}  // namespace vardeko::bot_credentials
