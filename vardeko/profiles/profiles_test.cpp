// The bot profile record: the slug rule, reading a stored entry and writing a
// record back as its entry.
#include "vardeko/profiles/profiles.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/profiles/test_support.hpp"

namespace vardeko::profiles {
namespace {
using testing_profiles::Credential;
using testing_profiles::Json;
using testing_support::error_of;

const std::string kSlugMessage(INVALID_SLUG_MESSAGE);

Profile coerce(std::string_view slug, const Json& raw) {
  std::optional<Profile> profile = _coerce_profile(slug, raw);
  if (!profile) throw std::runtime_error("no profile for " + std::string(slug));
  return *profile;
}

Profile coerce(const Json& raw) { return coerce("work", raw); }

// --- Slugs ------------------------------------------------------------------------

TEST(ProfileSlug, AcceptsALetterFollowedByUpToThirtyOneLettersDigitsOrHyphens) {
  for (std::string slug : std::vector<std::string>{"a", "default", "a-", "a--b", "a1", "x9-y", "a" + std::string(31, 'z')}) {
    EXPECT_NO_THROW(validate_slug(slug)) << slug;
    EXPECT_TRUE(_coerce_profile(slug, Json::object())) << slug;
  }
}

TEST(ProfileSlug, RefusesEverythingElseWithTheSlugMessage) {
  const std::string refused[] = {"a" + std::string(32, 'z'), "Abc", "abC", "1a", "-a", "a_b", "a.b", "",
                                 "abc\n", "ab c", " ab", "\xc3\xa9t\xc3\xa9", std::string("a\0b", 3)};
  for (const std::string& slug : refused) {
    EXPECT_EQ(error_of([&] { validate_slug(slug); }), kSlugMessage) << slug;
    EXPECT_THROW(validate_slug(slug), ValueError) << slug;
    EXPECT_EQ(_coerce_profile(slug, Json::object()), std::nullopt) << slug;
  }
}

TEST(ProfileSlug, TokenAccountChecksTheSlugFirst) {
  EXPECT_EQ(token_account("default"), "bot-token");
  EXPECT_EQ(token_account("work"), "bot-token:work");
  EXPECT_EQ(error_of([] { token_account("Work"); }), kSlugMessage);
  EXPECT_EQ(error_of([] { token_account(""); }), kSlugMessage);
}

// --- Reading an entry -----------------------------------------------------------

TEST(ProfileRecord, TheEmptyDefaultEntryReadsAsTheDefaultsAndWritesFiveKeys) {
  Profile profile = coerce("default", Json::object());
  EXPECT_EQ(profile.slug, "default");
  EXPECT_EQ(profile.label, "Default");
  EXPECT_EQ(profile.token_account, "bot-token");
  EXPECT_EQ(profile.bot_id, std::nullopt);
  EXPECT_EQ(profile.username, std::nullopt);
  EXPECT_TRUE(profile.enabled);
  EXPECT_EQ(profile.request_router, std::nullopt);
  EXPECT_EQ(profile.generation, std::nullopt);
  EXPECT_EQ(profile.api_base, std::nullopt);
  EXPECT_EQ(profile.credential_id, std::nullopt);
  EXPECT_EQ(profile.credential, std::nullopt);
  EXPECT_TRUE(profile.owned_revisions.empty());
  EXPECT_EQ(profile.activation_state, "migration_required");
  ASSERT_TRUE(profile.extra);
  EXPECT_EQ(profile.extra->get(), Json::object());
  EXPECT_EQ(profile.as_dict().dump(),
            R"({"label":"Default","token_account":"bot-token","bot_id":null,"username":null,"enabled":true})");
}

TEST(ProfileRecord, TheEmptyEntryOfAnotherSlugIsLabelledWithTheSlug) {
  Profile profile = coerce("work", Json::object());
  EXPECT_EQ(profile.label, "work");
  EXPECT_EQ(profile.token_account, "bot-token:work");
}

TEST(ProfileRecord, AnEntryThatIsNotAnObjectReadsAsTheEmptyEntry) {
  for (const Json& raw : {Json::array({1}), Json("text"), Json(nullptr), Json(5)}) {
    EXPECT_EQ(coerce(raw), coerce(Json::object())) << raw.dump();
  }
}

TEST(ProfileRecord, TheDefaultProfileHasNoExtraKeysAtAll) {
  Profile profile = _default_profile();
  EXPECT_EQ(profile.slug, "default");
  EXPECT_EQ(profile.label, "Default");
  EXPECT_EQ(profile.token_account, "bot-token");
  EXPECT_TRUE(profile.enabled);
  EXPECT_EQ(profile.activation_state, "migration_required");
  EXPECT_EQ(profile.extra, std::nullopt);
  EXPECT_NE(profile, coerce("default", Json::object()));  // read entries carry an (empty) extra
  EXPECT_EQ(profile.as_dict(), coerce("default", Json::object()).as_dict());
}

TEST(ProfileRecord, TextFieldsKeepNonEmptyTextExactlyAndDeriveTheRest) {
  Profile kept = coerce({{"label", "  "}, {"token_account", " acct "}, {"username", " bot "}});
  EXPECT_EQ(kept.label, "  ");
  EXPECT_EQ(kept.token_account, " acct ");
  EXPECT_EQ(kept.username, " bot ");
  for (const Json& bad : {Json(""), Json(nullptr), Json(7), Json::array({"x"})}) {
    Profile derived = coerce({{"label", bad}, {"token_account", bad}, {"username", bad}});
    EXPECT_EQ(derived.label, "work") << bad.dump();
    EXPECT_EQ(derived.token_account, "bot-token:work") << bad.dump();
    EXPECT_EQ(derived.username, std::nullopt) << bad.dump();
    EXPECT_EQ(derived.as_dict()["username"], nullptr);
  }
}

TEST(ProfileRecord, OnlyJsonFalseDisables) {
  const std::pair<Json, bool> cases[] = {{Json(false), false}, {Json(true), true}, {Json(0), true},
                                         {Json(nullptr), true}, {Json("no"), true}, {Json("false"), true}};
  for (const auto& [value, enabled] : cases) {
    EXPECT_EQ(coerce({{"enabled", value}}).enabled, enabled) << value.dump();
  }
  EXPECT_TRUE(coerce(Json::object()).enabled);
}

TEST(ProfileRecord, RequestRouterIsAbsentOnlyWhenTheKeyIsMissing) {
  const std::pair<Json, bool> cases[] = {
      {Json(true), true}, {Json(false), false}, {Json(1), false}, {Json(nullptr), false}, {Json("true"), false}};
  for (const auto& [value, router] : cases) {
    Profile profile = coerce({{"request_router", value}});
    EXPECT_EQ(profile.request_router, router) << value.dump();
    EXPECT_EQ(profile.as_dict()["request_router"], router) << value.dump();
  }
  Profile unset = coerce(Json::object());
  EXPECT_EQ(unset.request_router, std::nullopt);
  EXPECT_FALSE(unset.as_dict().contains("request_router"));
}

TEST(ProfileRecord, BotIdIsAPositiveIntegerOrAbsent) {
  EXPECT_EQ(coerce({{"bot_id", 42}}).bot_id, 42);
  EXPECT_EQ(coerce(Json::parse(R"({"bot_id": 9223372036854775807})")).bot_id, 9223372036854775807LL);
  const Json refused[] = {Json(true), Json(0), Json(-5), Json(1.5), Json::parse("1e3"), Json::parse("7.0"),
                          Json("123"), Json::parse("18446744073709551615")};
  for (const Json& value : refused) {
    Profile profile = coerce({{"bot_id", value}});
    EXPECT_EQ(profile.bot_id, std::nullopt) << value.dump();
    EXPECT_EQ(profile.as_dict()["bot_id"], nullptr) << value.dump();
  }
}

TEST(ProfileRecord, GenerationIsExactlyThirtyTwoLowerCaseHexDigits) {
  const std::string good = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(coerce({{"generation", good}}).generation, good);
  EXPECT_EQ(coerce({{"generation", good}}).as_dict()["generation"], good);
  const Json refused[] = {Json("0123456789ABCDEF0123456789abcdef"), Json(good.substr(1)), Json(good + "0"),
                          Json(" " + good.substr(1)), Json(good.substr(1) + "g"), Json(nullptr), Json(12)};
  for (const Json& value : refused) {
    Profile profile = coerce({{"generation", value}});
    EXPECT_EQ(profile.generation, std::nullopt) << value.dump();
    EXPECT_FALSE(profile.as_dict().contains("generation")) << value.dump();
  }
}

TEST(ProfileRecord, ApiBaseIsCanonicalForLoopbackAbsentForTheCloudAndTrimmedOtherwise) {
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {Json("https://api.telegram.org"), std::nullopt},
      {Json("https://api.telegram.org/"), std::nullopt},
      {Json(" \t"), std::nullopt},
      {Json(""), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json(8081), std::nullopt},
      {Json("  http://localhost:08081/  "), "http://localhost:8081"},
      {Json("http://127.0.0.1:8081//"), "http://127.0.0.1:8081"},
      {Json(" http://localhost:0/ "), "http://localhost:0/"},
      {Json("http://localhost:70000"), "http://localhost:70000"},
      {Json("\u00a0https://example.org/api/\n"), "https://example.org/api/"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(_coerce_api_base(value), expected) << value.dump();
    Profile profile = coerce({{"api_base", value}});
    EXPECT_EQ(profile.api_base, expected) << value.dump();
    Json entry = profile.as_dict();
    if (expected) {
      EXPECT_EQ(entry["api_base"], *expected);
    } else {
      EXPECT_FALSE(entry.contains("api_base")) << value.dump();
    }
  }
  EXPECT_EQ(coerce(Json::object()).api_base, std::nullopt);
}

TEST(ProfileRecord, UnknownKeysComeBackUnchangedAndKnownOnesWin) {
  Json raw = Json::parse(R"({"slug": "other", "extra": {"x": 1}, "note": [1, {"b": 2, "a": 1}],
                             "label": "Work", "zeta": null})");
  Profile profile = coerce(raw);
  EXPECT_EQ(profile.extra->get(), Json::parse(R"({"slug": "other", "extra": {"x": 1},
                                                  "note": [1, {"b": 2, "a": 1}], "zeta": null})"));
  Json entry = profile.as_dict();
  for (std::string key : {"slug", "extra", "note", "zeta"}) EXPECT_EQ(entry[key], raw[key]) << key;
  EXPECT_EQ(entry["label"], "Work");

  Profile shadowed = profile;
  shadowed.extra = Json{{"label", "From extra"}, {"enabled", false}, {"api_base", "x"}, {"generation", "y"}};
  Json written = shadowed.as_dict();
  EXPECT_EQ(written["label"], "Work");
  EXPECT_EQ(written["enabled"], true);
  // Keys that the record leaves out when unset stay as the extra keys had them.
  EXPECT_EQ(written["api_base"], "x");
  EXPECT_EQ(written["generation"], "y");
}

TEST(ProfileRecord, LifecycleFieldsWithoutACredentialAreReadButNotWritten) {
  Profile profile = coerce({{"activation_state", "active"},
                            {"credential_context", "ctx"},
                            {"credential_operation", "op"},
                            {"owned_revisions", Json::array()}});
  EXPECT_EQ(profile.activation_state, "active");
  EXPECT_EQ(profile.credential_context, "ctx");
  EXPECT_EQ(profile.credential_operation, "op");
  Json entry = profile.as_dict();
  for (std::string key : {"activation_state", "credential_context", "credential_operation", "owned_revisions",
                          "credential_id", "credential"}) {
    EXPECT_FALSE(entry.contains(key)) << key;
  }
  EXPECT_EQ(coerce({{"activation_state", nullptr}}).activation_state, std::nullopt);
  // Revisions that are no list, on an entry without a credential, read as none.
  EXPECT_TRUE(coerce({{"owned_revisions", "junk"}}).owned_revisions.empty());
}

// --- Credential fields -------------------------------------------------------------

TEST(ProfileCredential, AValidBindingIsKeptAndWrittenWithAllSixKeys) {
  Credential credential;
  Json older = bot_credentials::new_reference(credential.id);
  Json entry = {{"bot_id", 7},
                {"credential_id", credential.id},
                {"credential", credential.reference},
                {"owned_revisions", Json::array({older, credential.reference})},
                {"credential_context", "vault-a"}};
  Profile profile = coerce(entry);
  EXPECT_EQ(profile.credential_id, credential.id);
  ASSERT_TRUE(profile.credential);
  EXPECT_EQ(profile.credential->get(), credential.reference);
  ASSERT_EQ(profile.owned_revisions.size(), 2u);
  EXPECT_EQ(profile.owned_revisions[0].get(), older);
  EXPECT_TRUE(is_managed(profile));
  EXPECT_EQ(profile.activation_state, "migration_required");

  Json written = profile.as_dict();
  EXPECT_EQ(written["credential_id"], credential.id);
  EXPECT_EQ(written["credential"], credential.reference);
  EXPECT_EQ(written["owned_revisions"], Json::array({older, credential.reference}));
  EXPECT_EQ(written["credential_context"], "vault-a");
  EXPECT_EQ(written["credential_operation"], nullptr);
  EXPECT_EQ(written["activation_state"], "migration_required");
  EXPECT_EQ(coerce(written), profile);
}

TEST(ProfileCredential, TheCredentialMatchesARevisionWhateverTheKeyOrder) {
  Credential credential;
  Json reversed = Json::object();
  reversed["name"] = credential.reference["name"];
  reversed["provider"] = credential.reference["provider"];
  Profile profile = coerce({{"credential_id", credential.id},
                            {"credential", credential.reference},
                            {"owned_revisions", Json::array({reversed})}});
  EXPECT_EQ(profile.credential_id, credential.id);
}

TEST(ProfileCredential, BadBindingsRaiseTheCredentialError) {
  Credential credential;
  Credential other;
  Json reference = credential.reference;
  Json owned = Json::array({reference});
  const std::vector<std::pair<std::string, Json>> cases = {
      {"no revisions", {{"credential_id", credential.id}, {"credential", reference}}},
      {"empty revisions", {{"credential_id", credential.id}, {"credential", reference}, {"owned_revisions", Json::array()}}},
      {"credential not owned",
       {{"credential_id", credential.id},
        {"credential", reference},
        {"owned_revisions", Json::array({bot_credentials::new_reference(credential.id)})}}},
      {"null id", {{"credential_id", nullptr}, {"credential", reference}, {"owned_revisions", owned}}},
      {"no id", {{"credential", reference}, {"owned_revisions", owned}}},
      {"id without credential", {{"credential_id", credential.id}, {"owned_revisions", owned}}},
      {"id with null credential", {{"credential_id", credential.id}, {"credential", nullptr}, {"owned_revisions", owned}}},
      {"id not text", {{"credential_id", 5}, {"credential", reference}, {"owned_revisions", owned}}},
      {"revisions not a list", {{"credential_id", credential.id}, {"credential", reference}, {"owned_revisions", reference}}},
      {"a foreign revision",
       {{"credential_id", credential.id},
        {"credential", reference},
        {"owned_revisions", Json::array({reference, other.reference})}}},
      {"reference of another id", {{"credential_id", other.id}, {"credential", reference}, {"owned_revisions", owned}}},
  };
  for (const auto& [name, entry] : cases) {
    EXPECT_EQ(error_of([&] { _coerce_profile("work", entry); }), INVALID_CREDENTIAL_MESSAGE) << name;
    EXPECT_THROW(_coerce_profile("work", entry), ProfileError) << name;
  }
}

TEST(ProfileCredential, TheVaultRefusalIsKeptAsTheCause) {
  Credential credential;
  Json entry = {{"credential_id", credential.id}, {"credential", {{"provider", "elsewhere"}, {"name", "x"}}}};
  try {
    _coerce_profile("work", entry);
    FAIL() << "accepted";
  } catch (const ProfileError& error) {
    try {
      std::rethrow_if_nested(error);
      FAIL() << "no cause";
    } catch (const bot_credentials::CredentialError& cause) {
      EXPECT_EQ(cause.code(), "invalid_request");
    }
  }
}

TEST(ProfileCredential, AnInvalidSlugGivesNothingBeforeTheCredentialIsLookedAt) {
  Json entry = {{"credential_id", "nope"}, {"credential", "nope"}};
  EXPECT_EQ(_coerce_profile("Bad Slug", entry), std::nullopt);
  EXPECT_THROW(_coerce_profile("good", entry), ProfileError);
}

TEST(ProfileCredential, ACredentiallessEntryIsNotManaged) {
  EXPECT_FALSE(is_managed(coerce(Json::object())));
  Profile profile = coerce(Json::object());
  profile.credential = Json::object();
  EXPECT_FALSE(is_managed(profile));
}

// --- Values -------------------------------------------------------------------------

TEST(ProfileRecord, RecordsAreEqualWhenAllFieldsAre) {
  Profile a = coerce({{"label", "A"}, {"bot_id", 1}});
  Profile b = a;
  EXPECT_EQ(a, b);
  b.enabled = false;
  EXPECT_NE(a, b);
  b = a;
  b.extra = Json{{"k", 1}};
  EXPECT_NE(a, b);
  // JSON members compare without regard to their order.
  EXPECT_EQ(JsonValue(Json::parse(R"({"a": 1, "b": [1, 2]})")), JsonValue(Json::parse(R"({"b": [1, 2], "a": 1})")));
  EXPECT_NE(JsonValue(Json::parse("[1, 2]")), JsonValue(Json::parse("[2, 1]")));
}

TEST(ProfileRecord, AStoredEntryReadsBackAsTheSameRecord) {
  Json raw = Json::parse(R"({"label": "Work bot", "token_account": "bot-token:work", "bot_id": 123,
      "username": "work_bot", "enabled": false, "request_router": true,
      "generation": "abcdefabcdefabcdefabcdefabcdef12", "api_base": "http://localhost:8081",
      "custom": {"nested": ["x"]}})");
  Profile profile = coerce(raw);
  EXPECT_EQ(coerce(profile.as_dict()), profile);
  EXPECT_EQ(JsonValue(profile.as_dict()), JsonValue(raw));
}

}  // namespace
}  // namespace vardeko::profiles
