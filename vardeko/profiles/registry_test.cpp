// The registry file profiles.json: strict reading, the written form, atomic
// replacement inside the access transaction, and the lookups.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "vardeko/access/transaction.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/profiles/test_support.hpp"

namespace vardeko::profiles {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_profiles::cause_of;
using testing_profiles::Credential;
using testing_profiles::Json;
using testing_profiles::managed_entry;
using testing_profiles::registry2;
using testing_profiles::unordered;
using testing_support::error_of;

class ProfileRegistry : public ::testing::Test, protected testing_profiles::ProfilesFixture {
 protected:
  std::vector<std::string> slugs(const Registry& registry) const {
    std::vector<std::string> out;
    for (const auto& [key, profile] : registry) out.push_back(key);
    return out;
  }
  std::string read_error() const {
    return error_of([] { read_registry(); });
  }
};

Profile make(const std::string& slug, std::optional<long long> bot_id = std::nullopt) {
  return Profile{.slug = slug, .label = slug, .token_account = "bot-token:" + slug, .bot_id = bot_id};
}

// --- Reading --------------------------------------------------------------------------

TEST_F(ProfileRegistry, NoFileGivesTheDefaultProfileAloneAndCreatesNothing) {
  Registry registry = read_registry();
  ASSERT_EQ(slugs(registry), std::vector<std::string>{"default"});
  EXPECT_EQ(registry[0].second, _default_profile());
  EXPECT_EQ(profile_count(), 1u);
  ASSERT_EQ(list_profiles().size(), 1u);
  EXPECT_EQ(get_profile("default"), _default_profile());
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(ProfileRegistry, AFileThatCannotBeReadOrParsedIsUnsafe) {
  const std::string texts[] = {"", "   ", "\xef\xbb\xbf{\"profiles\": {}}", "{\"profiles\": {}", "{\"profiles\": {}} x",
                               "{\"profiles\": {}}{}", "{'profiles': {}}", "{\"profiles\": NaN}"};
  for (const std::string& text : texts) {
    put(text);
    EXPECT_EQ(read_error(), UNREADABLE_REGISTRY_MESSAGE) << text;
    EXPECT_NE(cause_of([] { read_registry(); }), "<none>") << "the parser's failure is kept: " << text;
  }
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(read_error(), UNREADABLE_REGISTRY_MESSAGE);
  EXPECT_NE(cause_of([] { read_registry(); }), "<none>");
}

TEST_F(ProfileRegistry, AFileThatIsNotUtf8IsUnsafeRatherThanACrash) {
  for (std::string text : {"{\"profiles\": {\"default\": {\"label\": \"\xff\"}}}",
                           "{\"profiles\": {}, \"junk\": \"\xc3\"}", "\xfe\xff"}) {
    put(text);
    EXPECT_EQ(read_error(), UNREADABLE_REGISTRY_MESSAGE);
    EXPECT_THROW(get_profile("default"), ProfileError);
    EXPECT_THROW(list_profiles(), ProfileError);
  }
}

TEST_F(ProfileRegistry, EveryFailureIsReportedWithItsMessage) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"[]", UNSUPPORTED_VERSION_MESSAGE},
      {"\"x\"", UNSUPPORTED_VERSION_MESSAGE},
      {R"({"version": 3, "profiles": {}})", UNSUPPORTED_VERSION_MESSAGE},
      {R"({"version": 1.0, "profiles": {}})", UNSUPPORTED_VERSION_MESSAGE},
      {R"({"version": true, "profiles": {}})", UNSUPPORTED_VERSION_MESSAGE},
      {R"({"version": null, "profiles": {}})", UNSUPPORTED_VERSION_MESSAGE},
      {R"({"version": "1", "profiles": {}})", UNSUPPORTED_VERSION_MESSAGE},
      {R"({"version": 0, "profiles": {}})", UNSUPPORTED_VERSION_MESSAGE},
      {R"({"version": 3, "schema_version": 3, "profiles": {}})", UNSUPPORTED_VERSION_MESSAGE},
      {R"({"schema_version": 3, "profiles": {}})", UNSUPPORTED_SCHEMA_MESSAGE},
      {R"({"schema_version": 2.0, "profiles": {}})", UNSUPPORTED_SCHEMA_MESSAGE},
      {R"({"schema_version": false, "profiles": {}})", UNSUPPORTED_SCHEMA_MESSAGE},
      {R"({"version": 1, "schema_version": 2, "profiles": {}})", UNSUPPORTED_SCHEMA_MESSAGE},
      {R"({"version": 2, "schema_version": 1, "profiles": {}})", UNSUPPORTED_SCHEMA_MESSAGE},
      {"{}", INVALID_REGISTRY_MESSAGE},
      {R"({"version": 2})", INVALID_REGISTRY_MESSAGE},
      {R"({"profiles": []})", INVALID_REGISTRY_MESSAGE},
      {R"({"profiles": null})", INVALID_REGISTRY_MESSAGE},
      {R"({"profiles": {"work": []}})", INVALID_METADATA_MESSAGE},
      {R"({"profiles": {"work": "x"}})", INVALID_METADATA_MESSAGE},
      {R"({"profiles": {"Work": []}})", INVALID_METADATA_MESSAGE},
      {R"({"version": 2, "profiles": {"Work": null}})", INVALID_METADATA_MESSAGE},
      {R"({"profiles": {"Work": {}}})", INVALID_PROFILE_SLUG_MESSAGE},
      {R"({"profiles": {"": {}}})", INVALID_PROFILE_SLUG_MESSAGE},
      {R"({"version": 2, "profiles": {"Work": {"enabled": "yes"}}})", INVALID_METADATA_MESSAGE},
      {R"({"profiles": {"work": {}, "work": {}}})", DUPLICATE_KEY_MESSAGE},
      {R"({"profiles": {}, "profiles": {}})", DUPLICATE_KEY_MESSAGE},
      {R"({"profiles": {"work": {"label": "a", "label": "b"}}})", DUPLICATE_KEY_MESSAGE},
      {R"({"profiles": {"work": {"custom": {"x": 1, "x": 1}}}}, "other": 1})", DUPLICATE_KEY_MESSAGE},
      // The parser meets the first fault first: an unclosed object never reaches its repeat check...
      {R"({"profiles": {"work": {"label": "a", "label": "b")", UNREADABLE_REGISTRY_MESSAGE},
      // ...while a closed inner object with a repeat is refused before the later syntax error.
      {R"({"profiles": {"work": {"label": "a", "label": "b"}} oops)", DUPLICATE_KEY_MESSAGE},
  };
  for (const auto& [text, message] : cases) {
    put(text);
    EXPECT_EQ(read_error(), message) << text;
  }
}

TEST_F(ProfileRegistry, LayoutTwoChecksEntriesStrictlyWhereLayoutOneCoerces) {
  Credential credential;
  Json with_credential = managed_entry(credential, 9);
  Json no_context = with_credential;
  no_context.erase("credential_context");
  Json empty_context = with_credential;
  empty_context["credential_context"] = "";
  Json number_context = with_credential;
  number_context["credential_context"] = 5;
  const Json strict_failures[] = {
      {{"enabled", "yes"}}, {{"enabled", 0}},       {{"enabled", nullptr}}, {{"bot_id", 0}},
      {{"bot_id", -5}},     {{"bot_id", true}},     {{"bot_id", 1.5}},      {{"bot_id", "7"}},
      no_context,           empty_context,          number_context,
  };
  for (const Json& entry : strict_failures) {
    put_json(registry2({{"work", entry}}));
    EXPECT_EQ(read_error(), INVALID_METADATA_MESSAGE) << entry.dump();
    put_json(Json{{"version", 1}, {"profiles", {{"work", entry}}}});
    if (entry.contains("credential")) {
      // Layout 1 does not ask for the vault context.
      EXPECT_EQ(get_profile("work").credential_id, credential.id) << entry.dump();
    } else {
      EXPECT_NO_THROW(get_profile("work")) << entry.dump();
    }
  }
  put_json(Json{{"profiles", {{"work", {{"bot_id", true}, {"enabled", "no"}}}}}});
  Profile coerced = get_profile("work");
  EXPECT_EQ(coerced.bot_id, std::nullopt);
  EXPECT_TRUE(coerced.enabled);

  // Null bot ids and credentials pass the strict checks.
  put_json(registry2({{"work", {{"bot_id", nullptr}, {"credential", nullptr}, {"enabled", false}}}}));
  EXPECT_FALSE(get_profile("work").enabled);
  put_json(registry2({{"work", with_credential}}));
  EXPECT_TRUE(is_managed(get_profile("work")));
}

TEST_F(ProfileRegistry, ACredentialErrorOfAnEntryEndsTheRead) {
  Credential credential;
  Json entry = managed_entry(credential, 9);
  entry["owned_revisions"] = Json::array();
  put_json(registry2({{"work", entry}}));
  EXPECT_EQ(read_error(), INVALID_CREDENTIAL_MESSAGE);
}

TEST_F(ProfileRegistry, LayoutOneAddsTheDefaultProfileLastUnlessTheFileHasIt) {
  put(R"({"profiles": {"zeta": {}, "alpha": {}}})");
  EXPECT_EQ(slugs(read_registry()), (std::vector<std::string>{"zeta", "alpha", "default"}));
  put(R"({"version": 1, "profiles": {"default": {"label": "Mine"}, "work": {}}})");
  Registry registry = read_registry();
  EXPECT_EQ(slugs(registry), (std::vector<std::string>{"default", "work"}));
  EXPECT_EQ(registry[0].second.label, "Mine");
  put(R"({"schema_version": 1, "profiles": {}})");
  EXPECT_EQ(slugs(read_registry()), std::vector<std::string>{"default"});
}

TEST_F(ProfileRegistry, LayoutTwoHasExactlyTheProfilesItLists) {
  for (std::string text : {R"({"version": 2, "profiles": {}})", R"({"schema_version": 2, "profiles": {}})",
                           R"({"version": 2, "schema_version": 2, "profiles": {}})"}) {
    put(text);
    EXPECT_TRUE(read_registry().empty()) << text;
    EXPECT_EQ(profile_count(), 0u);
    EXPECT_EQ(error_of([] { get_profile("default"); }), "no profile 'default'.");
  }
  put(R"({"schema_version": 2, "profiles": {"work": {}}})");
  EXPECT_EQ(slugs(read_registry()), std::vector<std::string>{"work"});
}

TEST_F(ProfileRegistry, OtherTopLevelKeysAreIgnored) {
  put(R"({"profiles": {"work": {}}, "note": [1, 2], "schema": "x"})");
  EXPECT_EQ(profile_count(), 2u);
}

TEST_F(ProfileRegistry, TwoProfilesWithOneBotIdAreRefusedNamingTheEarlierFirst) {
  put(R"({"version": 2, "profiles": {"zeta": {"bot_id": 5}, "mid": {"bot_id": 6}, "alpha": {"bot_id": 5},
          "beta": {"bot_id": 6}, "x": {}, "y": {"bot_id": null}}})");
  const std::string message = "bot id 5 is configured for both 'zeta' and 'alpha'.";
  EXPECT_EQ(read_error(), message);
  EXPECT_EQ(error_of([] { assert_unique_bot_ids(); }), message);
  EXPECT_EQ(error_of([] { _validate_unique_bot_ids(); }), message);
  EXPECT_EQ(error_of([] { get_profile("x"); }), message);

  put(R"({"version": 2, "profiles": {"x": {}, "y": {"bot_id": null}, "z": {"bot_id": 1}}})");
  EXPECT_NO_THROW(assert_unique_bot_ids());
}

TEST_F(ProfileRegistry, TheBotIdRuleNamesTheRecordsOwnSlugs) {
  Registry registry{{"one", make("first", 8)}, {"two", make("second", 8)}};
  EXPECT_EQ(error_of([&] { _validate_unique_bot_ids(registry); }),
            "bot id 8 is configured for both 'first' and 'second'.");
  EXPECT_EQ(error_of([&] { _validate_unique_bot_ids(&registry); }),
            "bot id 8 is configured for both 'first' and 'second'.");
}

// --- Lookups ------------------------------------------------------------------------

TEST_F(ProfileRegistry, GetProfileChecksTheSlugBeforeReadingTheFile) {
  put("not json at all");
  EXPECT_EQ(error_of([] { get_profile("Work"); }), INVALID_SLUG_MESSAGE);
  EXPECT_EQ(error_of([] { get_profile("work"); }), UNREADABLE_REGISTRY_MESSAGE);
  put(R"({"profiles": {"work": {"label": "W"}}})");
  EXPECT_EQ(get_profile("work").label, "W");
  EXPECT_EQ(error_of([] { get_profile("home"); }), "no profile 'home'.");
}

TEST_F(ProfileRegistry, ListsAreOrderedBySlugCodePoints) {
  put(R"({"version": 2, "profiles": {"ab": {}, "a1": {"enabled": false}, "a-b": {}, "b": {}}})");
  std::vector<std::string> listed;
  for (const Profile& profile : list_profiles()) listed.push_back(profile.slug);
  EXPECT_EQ(listed, (std::vector<std::string>{"a-b", "a1", "ab", "b"}));
  std::vector<std::string> enabled;
  for (const Profile& profile : enabled_profiles()) enabled.push_back(profile.slug);
  EXPECT_EQ(enabled, (std::vector<std::string>{"a-b", "ab", "b"}));
  EXPECT_EQ(profile_count(), 4u);
}

// --- Writing --------------------------------------------------------------------------

TEST_F(ProfileRegistry, TheWrittenFormIsSortedIndentedAsciiWithoutAFinalLineBreak) {
  Profile work = make("work", 42);
  work.label = "Wörk 🤖";
  work.generation = "0123456789abcdef0123456789abcdef";
  work.request_router = false;
  work.extra = Json::parse(R"({"zz": {"b": [], "a": {}}, "aa": [3, {"y": 1, "x": "é"}]})");
  Registry registry{{"work", work}, {"default", _default_profile()}};
  write_registry(registry);
  EXPECT_EQ(bytes(),
            "{\n"
            "  \"profiles\": {\n"
            "    \"default\": {\n"
            "      \"bot_id\": null,\n"
            "      \"enabled\": true,\n"
            "      \"label\": \"Default\",\n"
            "      \"token_account\": \"bot-token\",\n"
            "      \"username\": null\n"
            "    },\n"
            "    \"work\": {\n"
            "      \"aa\": [\n"
            "        3,\n"
            "        {\n"
            "          \"x\": \"\\u00e9\",\n"
            "          \"y\": 1\n"
            "        }\n"
            "      ],\n"
            "      \"bot_id\": 42,\n"
            "      \"enabled\": true,\n"
            "      \"generation\": \"0123456789abcdef0123456789abcdef\",\n"
            "      \"label\": \"W\\u00f6rk \\ud83e\\udd16\",\n"
            "      \"request_router\": false,\n"
            "      \"token_account\": \"bot-token:work\",\n"
            "      \"username\": null,\n"
            "      \"zz\": {\n"
            "        \"a\": {},\n"
            "        \"b\": []\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"schema_version\": 2,\n"
            "  \"version\": 2\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(temp_files().empty());

  Registry back = read_registry();
  EXPECT_EQ(slugs(back), (std::vector<std::string>{"default", "work"}));
  EXPECT_EQ(back[1].second.label, "Wörk 🤖");
  EXPECT_EQ(back[1].second.extra, work.extra);
}

TEST_F(ProfileRegistry, AWrittenFileWithUnknownKeysRoundTripsByteForByte) {
  Credential credential;
  Json entries = {{"default", {{"label", "Default"}}},
                  {"work", managed_entry(credential, 77)},
                  {"side", {{"custom", {{"k", Json::array({nullptr, 1.5, "ü"})}}}, {"api_base", "http://localhost:99"}}}};
  put_json(registry2(entries));
  write_registry(read_registry());
  const std::string first = bytes();
  write_registry(read_registry());
  EXPECT_EQ(bytes(), first);
  Json stored = Json::parse(first);
  EXPECT_EQ(stored["profiles"]["side"]["custom"], entries["side"]["custom"]);
  EXPECT_EQ(unordered(stored["profiles"]["work"]["credential"]), unordered(credential.reference));
  EXPECT_EQ(stored["profiles"]["work"]["credential_context"], "vault-1");
  EXPECT_EQ(stored["profiles"]["work"]["activation_state"], "active");
}

TEST_F(ProfileRegistry, ALayoutOneFileIsWrittenBackAsLayoutTwoWithItsDefault) {
  put(R"({"profiles": {"work": {"bot_id": 3}}, "note": "dropped", "version": 1})");
  write_registry(read_registry());
  Json stored = this->stored();
  EXPECT_EQ(stored["version"], 2);
  EXPECT_EQ(stored["schema_version"], 2);
  EXPECT_FALSE(stored.contains("note"));
  EXPECT_EQ(stored["profiles"]["default"]["label"], "Default");
  EXPECT_EQ(stored["profiles"]["work"]["bot_id"], 3);
  EXPECT_EQ(slugs(read_registry()), (std::vector<std::string>{"default", "work"}));
}

TEST_F(ProfileRegistry, AMapThatBreaksTheBotIdRuleLeavesTheFileAsItWas) {
  put(R"({"profiles": {"work": {}}})");
  const std::string before = bytes();
  EXPECT_EQ(error_of([] { write_registry({{"a", make("a", 4)}, {"b", make("b", 4)}}); }),
            "bot id 4 is configured for both 'a' and 'b'.");
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(ProfileRegistry, AFailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
  put(R"({"profiles": {"work": {"label": "Before"}}})");
  const std::string before = bytes();
  {
    ScopedRegistryWriteFault fault;
    EXPECT_THROW(write_registry({{"work", make("work")}}), OSError);
  }
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(temp_files().empty());
  // The transaction was left: a write now goes through at once.
  write_registry({{"work", make("work")}});
  EXPECT_EQ(get_profile("work").label, "work");
}

TEST_F(ProfileRegistry, TheStateFolderIsMadeOwnerOnlyWhenTheWriteCreatesIt) {
  ASSERT_FALSE(fs::exists(state));
  write_registry({{"work", make("work")}});
  struct stat st {};
  ASSERT_EQ(::stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ProfileRegistry, WritingWaitsForTheAccessTransactionOfAnotherProcess) {
  testing_support::LockHolder holder(state / "access.lock");
  ASSERT_TRUE(holder.locked());
  auto writer = std::async(std::launch::async, [] { write_registry({{"work", make("work")}}); });
  EXPECT_EQ(writer.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(fs::exists(file()));
  holder.release();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  writer.get();
  EXPECT_EQ(get_profile("work").label, "work");
}

TEST_F(ProfileRegistry, ReadingTakesNoLock) {
  put(R"({"profiles": {"work": {}}})");
  testing_support::LockHolder holder(state / "access.lock");
  ASSERT_TRUE(holder.locked());
  auto reader = std::async(std::launch::async, [] { return get_profile("work"); });
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get().slug, "work");
}

TEST_F(ProfileRegistry, WritingNestsInATransactionTheThreadAlreadyHolds) {
  access::Transaction outer;
  write_registry({{"work", make("work")}});
  EXPECT_EQ(get_profile("work").slug, "work");
}

TEST_F(ProfileRegistry, NewGenerationsAreFreshThirtyTwoDigitHex) {
  std::string a = _new_generation();
  std::string b = _new_generation();
  EXPECT_NE(a, b);
  for (const std::string& generation : {a, b}) {
    ASSERT_EQ(generation.size(), 32u);
    EXPECT_EQ(generation.find_first_not_of("0123456789abcdef"), std::string::npos) << generation;
    EXPECT_EQ(_coerce_profile("x", Json{{"generation", generation}})->generation, generation);
  }
}

}  // namespace
}  // namespace vardeko::profiles
