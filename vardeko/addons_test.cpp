#include "vardeko/addons.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::addons {
namespace {
namespace fs = std::filesystem;
using testing_support::error_of;
using Json = nlohmann::ordered_json;

class Addons : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"addons"};
  fs::path file() const { return folder / "addons.json"; }
  void put(const std::string& text) const { testing_support::write_file(file(), text); }
  std::string bytes() const { return folder.read(file()); }
};

TEST_F(Addons, BotKeyIsTheSlugOnTelegramAndNamespacedElsewhere) {
  EXPECT_EQ(_bot_key("work", "telegram"), "work");
  EXPECT_EQ(_bot_key("Not A Slug", "telegram"), "Not A Slug");
  EXPECT_EQ(_bot_key("home", "imessage"), "imessage:home");
  EXPECT_EQ(_bot_key(std::string(32, 'a'), "imessage"), "imessage:" + std::string(32, 'a'));
  for (auto [slug, channel] : std::vector<std::pair<std::string, std::string>>{
           {"Home", "imessage"}, {"home", "iMessage"}, {std::string(33, 'a'), "imessage"}, {"home", ""}}) {
    EXPECT_THROW(_bot_key(slug, channel), config::NamespaceError) << slug << " on " << channel;
  }
}

TEST_F(Addons, DroppingWithoutARegistryCreatesNoFile) {
  drop_bot_mapping("work");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(folder.state));
}

TEST_F(Addons, DropsOnlyTheBindingOfTheGivenChannel) {
  put(R"({"schema": 1, "personas": {"p": {"title": "Jörg"}}, "skills": {}, "bots": {"work": {"persona": "p"}, "imessage:work": {"persona": "p"}, "x": {"persona": null, "note": 1}}, "later": true})");
  drop_bot_mapping("work");
  EXPECT_EQ(bytes(),
            "{\n  \"schema\": 1,\n  \"personas\": {\n    \"p\": {\n      \"title\": \"Jörg\"\n    }\n  },\n"
            "  \"skills\": {},\n  \"bots\": {\n    \"imessage:work\": {\n      \"persona\": \"p\"\n    },\n"
            "    \"x\": {\n      \"persona\": null,\n      \"note\": 1\n    }\n  },\n  \"later\": true\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  drop_bot_mapping("work", {.channel = "imessage"});
  EXPECT_FALSE(Json::parse(bytes())["bots"].contains("imessage:work"));
}

TEST_F(Addons, LeavesTheFileAloneWhenThereIsNothingToDropOrTheSchemaIsNewer) {
  const std::string texts[] = {
      R"({"schema": 1, "bots": {"other": {"persona": "p"}}})",
      R"({"schema": 2, "bots": {"work": {"persona": "p"}}})",
      R"({"schema": "1", "bots": {"work": {"persona": "p"}}})",
      R"({"bots": ["work"]})",
      R"({"personas": {}})",
  };
  for (const std::string& text : texts) {
    put(text);
    drop_bot_mapping("work");
    EXPECT_EQ(bytes(), text);
  }
  // A registry without "schema" counts as schema 1.
  put(R"({"bots": {"work": {"persona": "p"}}})");
  drop_bot_mapping("work");
  EXPECT_EQ(Json::parse(bytes()), Json::parse(R"({"bots": {}})"));
}

TEST_F(Addons, AFailureToReadOrWriteReachesTheCaller) {
  put("[]");
  EXPECT_EQ(error_of([] { drop_bot_mapping("work"); }), "addons.json is not valid JSON");
  put("\xef\xbb\xbf{}");
  EXPECT_EQ(error_of([] { drop_bot_mapping("work"); }), "addons.json is not valid JSON");
  put("");
  EXPECT_THROW(drop_bot_mapping("work"), AddonsError);

  fs::remove(file());
  fs::create_directory(file());
  EXPECT_EQ(error_of([] { drop_bot_mapping("work"); }).rfind("could not read addons.json: ", 0), 0u);
  fs::remove(file());

  const std::string text = R"({"bots": {"work": {"persona": "p"}}})";
  put(text);
  {
    state::ScopedAtomicWriteFault fault(file());
    EXPECT_THROW(drop_bot_mapping("work"), OSError);
  }
  EXPECT_EQ(bytes(), text);
}

TEST_F(Addons, LoadingAMissingFileGivesTheEmptyRegistryOnlyWhenAllowed) {
  std::lock_guard guard(LOCK());
  EXPECT_EQ(_load_from_disk({.missing_ok = true}).dump(), R"({"schema":1,"personas":{},"skills":{},"bots":{}})");
  EXPECT_EQ(error_of([] { _load_from_disk(); }), "addons.json is missing");
}

}  // namespace
}  // namespace vardeko::addons
