#include "vardeko/state/turns_bridge.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/bot_settings/bot_settings.hpp"
#include "vardeko/bot_settings/resolution_test_support.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::state {
namespace {
namespace fs = std::filesystem;
using bot_settings::resolution_testing::code_of;
using bot_settings::resolution_testing::SettingsWorld;
using Json = nlohmann::ordered_json;

Principal person(UserId id, std::string channel = "telegram", std::string profile = "default") {
  return Principal{.user_id = std::move(id), .profile = std::move(profile), .channel = std::move(channel)};
}

struct Who {
  const char* label;
  std::optional<Principal> principal;
  bool served;
};

// Every kind of principal the bridge meets, and whether the store may serve it.
std::vector<Who> everyone() {
  return {
      {"telegram 42", person(42LL), true},
      {"telegram \"42\"", person(std::string("42")), true},
      {"telegram 0", person(0LL), true},
      {"telegram -42", person(-42LL), false},
      {"telegram letters", person(std::string("abc")), false},
      {"telegram digits with a blank", person(std::string("42 ")), false},
      {"imessage 42", person(42LL, "imessage"), false},
      {"no principal", std::nullopt, false},
  };
}

const Principal* ptr(const std::optional<Principal>& p) { return p ? &*p : nullptr; }

struct KeyCase {
  const char* key;
  Json value;
  bool bot_control;
};

// A bot control and preference keys of several kinds.
const std::vector<KeyCase>& keys() {
  static const std::vector<KeyCase> k{
      {"voice.keep", true, true},      {"lock.relock-new", false, true}, {"harness", "codex", false},
      {"claude.effort", "low", false}, {"intake", "off", false},        {"voice.echo", true, false},
  };
  return k;
}

class Bridge : public ::testing::Test, protected SettingsWorld {
 protected:
  Bridge() { bot(); }
};

TEST_F(Bridge, ServesExactlyTelegramPeopleWithDecimalIds) {
  for (const auto& who : everyone()) EXPECT_EQ(_store_serves(ptr(who.principal)), who.served) << who.label;
}

// Writes, for every principal and key, on a bot whose settings service is
// ready but which has no settings record yet: the first write served creates
// the record; bot controls land in the bot layer, the rest in the person's own.
TEST_F(Bridge, WriteMatrixOfPrincipalAndKey) {
  observe();
  for (const auto& who : everyone()) {
    for (const auto& k : keys()) {
      std::string before = has_settings() ? bytes() : "<none>";
      bool took = _store_write(ptr(who.principal), k.key, nlohmann::json(k.value));
      EXPECT_EQ(took, who.served) << who.label << " / " << k.key;
      if (!who.served) {
        EXPECT_EQ(has_settings() ? bytes() : "<none>", before) << who.label << " / " << k.key << ": store untouched";
        continue;
      }
      Json record = stored();
      if (k.bot_control) {
        EXPECT_EQ(record["bot"][k.key], k.value) << who.label << " / " << k.key;
        EXPECT_FALSE(record["users"].contains(who.principal->actor_id()) &&
                     record["users"][who.principal->actor_id()].contains(k.key))
            << who.label << " / " << k.key << ": a bot control is no personal choice";
      } else {
        EXPECT_EQ(record["users"][who.principal->actor_id()][k.key], k.value) << who.label << " / " << k.key;
        EXPECT_FALSE(record["defaults"].contains(k.key)) << who.label << " / " << k.key;
      }
    }
  }
}

TEST_F(Bridge, WritesNeedTheStoreInForceOrTheServiceReady) {
  Principal p = person(42LL);
  EXPECT_FALSE(_store_write(&p, "stream", "full")) << "no observation: the service is not ready";
  EXPECT_FALSE(_store_write(&p, "voice.keep", true));
  EXPECT_FALSE(has_settings());
  EXPECT_EQ(_store_read(&p, "stream"), std::nullopt);

  observe();
  EXPECT_EQ(_store_read(&p, "stream"), std::nullopt) << "ready but no record: reads are not served";
  EXPECT_TRUE(_store_write(&p, "stream", "full"));
  EXPECT_TRUE(catalog_store_active("default"));
  EXPECT_EQ(_store_read(&p, "stream"), nlohmann::json("full"));

  // Once the store is in force the change goes to it, whose own write gate
  // then refuses it without the observation; no file fallback happens.
  fs::remove(state / "installation-observation.json");
  EXPECT_TRUE(_store_takes_changes(&p));
  std::string before = bytes();
  EXPECT_EQ(code_of([&] { _store_write(&p, "stream", "chatty"); }), "not_ready");
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(_store_read(&p, "stream"), nlohmann::json("full"));
}

TEST_F(Bridge, AnEmptyProfileIsNeverServed) {
  observe();
  put_settings(record());
  Principal p = person(42LL, "telegram", "");
  EXPECT_EQ(_store_resolved(&p, "stream"), std::nullopt);
  EXPECT_FALSE(_store_write(&p, "stream", "full"));
  EXPECT_FALSE(_store_takes_changes(&p));
}

// Reads, for every principal and key, from one record with a value in every
// layer that can hold one.
TEST_F(Bridge, ReadMatrixOfPrincipalAndKey) {
  put_settings(record(111, {{"required", {{"intake", "off"}}},
                            {"defaults", {{"harness", "orv"}}},
                            {"bot", {{"voice.keep", true}}},
                            {"users",
                             {{"42", {{"claude.effort", "low"}, {"harness", "grok"}}},
                              {"0", {{"claude.effort", "max"}}}}}}));
  struct Expect {
    const char* key;
    std::string user;
    std::optional<Json> value;  // none: product or installation, not checked
    std::string source;
    bool explicit_choice;
  };
  const std::vector<Expect> table{
      {"intake", "42", Json("off"), "required", true},
      {"intake", "0", Json("off"), "required", true},
      {"harness", "42", Json("grok"), "personal", true},
      {"harness", "0", Json("orv"), "default", true},
      {"claude.effort", "42", Json("low"), "personal", true},
      {"claude.effort", "0", Json("max"), "personal", true},
      {"voice.keep", "42", Json(true), "bot", false},
      {"stream", "42", std::nullopt, "product", false},
      {"opencode.provider", "42", std::nullopt, "product", false},
  };
  for (const auto& who : everyone()) {
    const Principal* p = ptr(who.principal);
    for (const auto& e : table) {
      if (who.served && who.principal->actor_id() != e.user) continue;
      auto resolved = _store_resolved(p, e.key);
      auto read = _store_read(p, e.key);
      auto chosen = _store_explicit(p, e.key);
      if (!who.served) {
        EXPECT_EQ(resolved, std::nullopt) << who.label << " / " << e.key;
        EXPECT_EQ(read, std::nullopt) << who.label << " / " << e.key;
        EXPECT_EQ(chosen, std::nullopt) << who.label << " / " << e.key;
        continue;
      }
      ASSERT_TRUE(resolved) << who.label << " / " << e.key;
      EXPECT_EQ(resolved->second, e.source) << who.label << " / " << e.key;
      if (e.value) {
        EXPECT_EQ(Json(resolved->first), *e.value) << who.label << " / " << e.key;
      }
      ASSERT_TRUE(read) << who.label << " / " << e.key;
      EXPECT_EQ(*read, resolved->first) << who.label << " / " << e.key;
      ASSERT_TRUE(chosen) << who.label << " / " << e.key << ": served, so never the marker";
      if (e.explicit_choice) {
        EXPECT_EQ(*chosen, resolved->first) << who.label << " / " << e.key;
      } else {
        EXPECT_TRUE(chosen->is_null()) << who.label << " / " << e.key;
      }
    }
  }
}

TEST_F(Bridge, ANullValueInForceIsNothingNotTheMarker) {
  put_settings(record());
  Principal p = person(42LL);
  auto resolved = _store_resolved(&p, "opencode.provider");
  ASSERT_TRUE(resolved);
  // Whatever the product gives, reading it is served.
  auto read = _store_read(&p, "opencode.provider");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, resolved->first);
}

TEST_F(Bridge, StoreErrorsReachTheReader) {
  Principal p = person(42LL);
  put_settings(record(999));
  EXPECT_EQ(code_of([&] { _store_read(&p, "stream"); }), "target_changed");
  EXPECT_EQ(code_of([&] { _catalog_value(&p, "stream"); }), "target_changed");
  testing_support::write_file(settings_file(), "{not json");
  EXPECT_EQ(code_of([&] { _store_read(&p, "stream"); }), "store_invalid");
  EXPECT_EQ(code_of([&] { _store_explicit(&p, "harness"); }), "store_invalid");
  EXPECT_TRUE(catalog_store_active("default")) << "an unreadable store still counts as in force";
  Principal not_served = person(-1LL);
  EXPECT_EQ(_store_read(&not_served, "stream"), std::nullopt) << "people the store never serves keep their files";
}

TEST_F(Bridge, RefusedChangesReachTheWriterAndChangeNothing) {
  observe();
  put_settings(record(111, {{"required", {{"stream", "full"}}}}));
  std::string before = bytes();
  Principal p = person(42LL);
  EXPECT_EQ(code_of([&] { _store_write(&p, "stream", "chatty"); }), "forbidden");
  EXPECT_EQ(code_of([&] { _store_write(&p, "stream", "loud"); }), "invalid_value");
  EXPECT_EQ(bytes(), before);
}

TEST_F(Bridge, CatalogValueWithAPrincipalIgnoresTheProfileArgument) {
  put_settings(record(111, {{"defaults", {{"stream", "chatty"}}}}));
  bot("other", 222);
  put_settings(record(222, {{"defaults", {{"stream", "full"}}}}), "other");
  Principal p = person(42LL);
  EXPECT_EQ(_catalog_value(&p, "stream", "other"), nlohmann::json("chatty"));
  EXPECT_EQ(_catalog_value(nullptr, "stream", "other"), nlohmann::json("full"));
  Principal outsider = person(42LL, "imessage");
  EXPECT_EQ(_catalog_value(&outsider, "stream", "default"), std::nullopt) << "not served although the store is in force";
}

TEST_F(Bridge, WriteCatalogWithoutAPrincipalSetsTheBotsDefaultOrItsControl) {
  observe();
  EXPECT_TRUE(_write_catalog("ack.model", "google/gemini-2.5-flash-lite", nullptr));
  EXPECT_TRUE(_write_catalog("lock.relock-new", true, nullptr, ""));
  Json record = stored("default");
  EXPECT_EQ(record["defaults"]["ack.model"], "google/gemini-2.5-flash-lite");
  EXPECT_EQ(record["bot"]["lock.relock-new"], true);
  EXPECT_TRUE(record["users"].empty());

  Principal p = person(42LL);
  EXPECT_TRUE(_write_catalog("handoff", "ai", &p, "other-profile"));
  EXPECT_EQ(stored("default")["users"]["42"]["handoff"], "ai") << "a principal's change is that person's own";
  Principal outsider = person(42LL, "imessage");
  EXPECT_FALSE(_write_catalog("handoff", "ai", &outsider));
}

TEST_F(Bridge, WriteCatalogWithoutReadyServiceTakesNothing) {
  EXPECT_FALSE(_write_catalog("ack.model", "google/gemini-2.5-flash-lite", nullptr));
  EXPECT_FALSE(has_settings());
}

TEST_F(Bridge, OnOffValue) {
  const std::vector<std::pair<nlohmann::json, std::optional<std::string>>> cases{
      {true, "on"},      {false, "off"},       {" ON ", "on"},        {"Off\n", "off"}, {"yes", std::nullopt},
      {1, std::nullopt}, {0, std::nullopt},    {nullptr, std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(_on_off_value(value), expected) << value.dump();
}

TEST_F(Bridge, VoiceFlags) {
  Principal p = person(42LL);
  EXPECT_EQ(voice_flags(false, true, &p), std::make_pair(false, true)) << "no store: the file's flags";
  EXPECT_EQ(voice_flags(true, false), std::make_pair(true, false));

  put_settings(record(111, {{"users", {{"42", {{"voice.echo", "on"}}}}}}));
  // Stored as text (not by the change operation): only the boolean true counts.
  EXPECT_EQ(voice_flags(false, true, &p), std::make_pair(false, false));
  put_settings(record(111, {{"bot", {{"voice.keep", true}}}, {"users", {{"42", {{"voice.echo", true}}}}}}));
  EXPECT_EQ(voice_flags(false, false, &p), std::make_pair(true, true));
  Principal outsider = person(42LL, "imessage");
  EXPECT_EQ(voice_flags(false, false, &outsider), std::make_pair(false, true))
      << "echo is per person and not served; keep-audio is the default bot's";
  EXPECT_EQ(voice_flags(true, false, nullptr), std::make_pair(true, true));

  // The keep-audio flag's profile: the argument, else the principal's.
  bot("other", 222);
  put_settings(record(222, {{"bot", {{"voice.keep", false}}}}), "other");
  EXPECT_EQ(voice_flags(false, true, &p, "other").second, false);
  Principal other = person(42LL, "telegram", "other");
  EXPECT_EQ(voice_flags(false, true, &other).second, false);
  EXPECT_EQ(voice_flags(false, false, &other, "").second, false);
  EXPECT_EQ(voice_flags(false, false, &other, "default").second, true);
}

TEST_F(Bridge, SettingFileHelpers) {
  fs::path file = state / "users-like" / "effort";
  EXPECT_EQ(_setting_text(file), std::nullopt);
  testing_support::write_file(file, "  high \n");
  EXPECT_EQ(_setting_text(file), "high");
  testing_support::write_file(file, std::string("\xff\xfe", 2));
  EXPECT_EQ(_setting_text(file), std::nullopt) << "not UTF-8 counts as nothing saved";
  _remove_setting_file(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NO_THROW(_remove_setting_file(file)) << "a missing file is no error";
  fs::create_directories(file / "inside");
  EXPECT_THROW(_remove_setting_file(file), OSError) << "a deletion that failed is not reported as done";
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace vardeko::state
