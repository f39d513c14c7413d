#include "vardeko/bot_settings/operations.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "vardeko/bot_settings/resolution_test_support.hpp"

namespace vardeko::bot_settings {
namespace {

using namespace resolution_testing;
using testing_support::error_of;

class SettingsOperations : public ::testing::Test, protected SettingsWorld {};

TEST_F(SettingsOperations, DisplayForms) {
  for (const auto& [value, shown] : std::vector<std::pair<Json, std::string>>{
           {true, "on"}, {false, "off"}, {"full", "full"}, {600, "600"}, {2.0, "2.0"}, {nullptr, "None"}}) {
    EXPECT_EQ(_display(value), shown) << value;
  }
}

TEST_F(SettingsOperations, RequestBodies) {
  auto read = [](const std::string& body) {
    std::istringstream in(body);
    return _read_stdin(in);
  };
  EXPECT_EQ(read(""), Json::object());
  EXPECT_EQ(read(" \n\t "), Json::object());
  EXPECT_EQ(read(R"({"user_id": "5", "changes": []})"), (Json{{"user_id", "5"}, {"changes", Json::array()}}));
  for (const char* bad : {"[1]", "\"text\"", "{", "{} {}", "nul", "\xff{}"}) {
    EXPECT_EQ(error_of([&] { read(bad); }), "That request is not valid.") << bad;
    EXPECT_EQ(code_of([&] { read(bad); }), "invalid_request") << bad;
  }
  // The limit is counted in bytes of UTF-8.
  std::string fits = "{\"a\": \"" + std::string(MAX_BODY_BYTES - 9, 'x') + "\"}";
  ASSERT_EQ(fits.size(), MAX_BODY_BYTES);
  EXPECT_NO_THROW(read(fits));
  EXPECT_EQ(error_of([&] { read(fits + " "); }), "That request is too large.");
  std::string wide = "{\"a\": \"" + std::string(MAX_BODY_BYTES - 10, 'x') + "\u00e9\"}";
  ASSERT_EQ(wide.size(), MAX_BODY_BYTES + 1);
  EXPECT_EQ(error_of([&] { read(wide); }), "That request is too large.");
}

TEST_F(SettingsOperations, ConfirmationTokens) {
  bot("default", 111);
  Actor actor{.kind = "telegram-owner", .user_id = "7"};
  Json body = {{"changes", Json::array({{{"scope", "default"}, {"op", "set"}, {"key", "stream"}, {"value", "full"}}})}};
  std::string token = _proposal_token("default", actor, body);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(_proposal_token("default", actor, body), token);
  fs::path dir = state / "profiles" / "default" / "settings-previews";
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  Json stored = _read_token("default", token);
  EXPECT_EQ(stored["actor"], (Json{{"kind", "telegram-owner"}, {"user_id", "7"}}));
  EXPECT_EQ(nlohmann::json(stored["body"]), nlohmann::json(body)) << "the same request, members sorted";
  EXPECT_EQ(stored["profile"], "default");
  EXPECT_EQ(stored["bot_id"], 111);
  EXPECT_NEAR(stored["expires"].get<double>(), static_cast<double>(now() + PREVIEW_TTL_SECONDS), 5.0);

  const std::string expired = "That confirmation expired. Review the change again.";
  Json old = stored;
  old["expires"] = now() - 1;
  testing_support::write_file(dir / "old.json", old.dump());
  testing_support::write_file(dir / "bad.json", "not json");
  testing_support::write_file(dir / "list.json", "[]");
  testing_support::write_file(state / "profiles" / "default" / "outside.json", stored.dump());
  for (const char* refused : {"old", "bad", "list", "missing", "../outside", "a/b"}) {
    EXPECT_EQ(error_of([&] { _read_token("default", refused); }), expired) << refused;
    EXPECT_EQ(code_of([&] { _read_token("default", refused); }), "preview_expired") << refused;
  }
  profiles::upsert_profile("fresh", {});
  EXPECT_EQ(code_of([&] { _proposal_token("fresh", actor, body); }), "not_ready");
}

TEST_F(SettingsOperations, ChangedSettingsPerPerson) {
  access(R"({"users": {"5": {"profiles": {"default": {"role": "member"}}},
                      "6": {"profiles": {"default": {"role": "member"}}}}})");
  Json before_record = record(111, {{"users", {{"6", {{"stream", "full"}}}}}});
  EXPECT_EQ(_resolved_rows("default", &before_record), std::nullopt) << "no outside facts loaded";
  std::vector<ExperienceChange> outside_pending;
  {
    ExperienceReady ready("default", Json());
    EXPECT_EQ(_resolved_rows("other", &before_record), std::nullopt) << "facts of another bot";
    auto rows = _resolved_rows("default", &before_record);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)["6"].size(), 34u);
    EXPECT_EQ((*rows)["6"][13], "full") << "stream, in catalog order";

    Json after = before_record;
    after["defaults"]["stream"] = "chatty";
    after["bot"]["voice.keep"] = true;
    auto pending = _pending_experience(&*rows, "default", after);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0], (ExperienceChange{"5", {"stream", "voice.keep"}}));
    EXPECT_EQ(pending[1], (ExperienceChange{"6", {"voice.keep"}}));
    EXPECT_TRUE(_pending_experience(nullptr, "default", after).empty());

    Json partial = *rows;
    partial.erase("5");
    EXPECT_EQ(_pending_experience(&partial, "default", after).size(), 1u) << "people without a before row are left out";

    _publish_experience(pending);
    _publish_experience({});
    EXPECT_EQ(ready.changes(), pending);
    {
      ExperienceReady inner("default", Json());
      EXPECT_TRUE(inner.changes().empty());
      _publish_experience(pending);
      EXPECT_EQ(inner.changes().size(), 2u);
    }
    EXPECT_EQ(ready.changes().size(), 2u) << "the inner collector was its own";
    outside_pending = _pending_experience(&*rows, "default", after);
  }
  EXPECT_EQ(outside_pending.size(), 2u);
  EXPECT_EQ(_experience_sink(), nullptr);
  Json rows = Json::object();
  EXPECT_TRUE(_pending_experience(&rows, "default", before_record).empty()) << "no collector installed";
  EXPECT_NO_THROW(_publish_experience(outside_pending));
}

}  // namespace
}  // namespace vardeko::bot_settings
