#include "vardeko/bot_credentials/bot_credentials.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "testing/support.hpp"

namespace vardeko::bot_credentials {
namespace {

using json = nlohmann::ordered_json;
using testing_support::error_of;

constexpr std::string_view UNAVAILABLE = "Tarnix Secrets is unavailable. Install or start the native Tarnix runtime.";
constexpr std::string_view INVALID = "The bot credential reference or request is invalid.";

// --- CredentialError ------------------------------------------------------------

TEST(CredentialError, TableHoldsTheNineCodesInTheirOrder) {
  std::vector<std::string_view> codes;
  for (const auto& [code, message] : ERROR_MESSAGES) codes.push_back(code);
  EXPECT_EQ(codes, (std::vector<std::string_view>{"locked", "uninitialized", "missing", "conflict", "permission_denied",
                                                  "unavailable", "incompatible_runtime", "invalid_request",
                                                  "unsupported_provider"}));
}

TEST(CredentialError, EveryCodeKeepsItselfAndReportsItsSentence) {
  for (const auto& [code, message] : ERROR_MESSAGES) {
    CredentialError e{code};
    EXPECT_EQ(e.code(), code);
    EXPECT_EQ(std::string_view(e.what()), message);
  }
  CredentialError locked("locked");
  EXPECT_STREQ(locked.what(), "Tarnix Secrets is locked. Run tarnix secrets unlock in a local terminal.");
}

TEST(CredentialError, UnknownCodesBecomeUnavailable) {
  for (std::string_view code : {"LOCKED", "", "Missing", "nope", "locked ", " locked"}) {
    CredentialError e{code};
    EXPECT_EQ(e.code(), "unavailable") << "code [" << code << "]";
    EXPECT_EQ(std::string_view(e.what()), UNAVAILABLE);
  }
  for (const json& code : {json(5), json(nullptr), json(true), json::array({"locked"}), json::object()}) {
    CredentialError e = CredentialError::from_json(code);
    EXPECT_EQ(e.code(), "unavailable") << code.dump();
  }
  EXPECT_EQ(CredentialError::from_json(json("locked")).code(), "locked");
}

TEST(CredentialError, AGivenMessageNeverChangesTheText) {
  CredentialError with("missing", "token 123:secret was not found");
  CredentialError without("missing");
  EXPECT_STREQ(with.what(), without.what());
  EXPECT_STREQ(with.what(), "The saved bot token is missing. Repair this profile's credential.");
  // Copies keep code and text.
  CredentialError copy = with;
  EXPECT_EQ(copy.code(), "missing");
  EXPECT_STREQ(copy.what(), with.what());
}

TEST(CredentialError, IsARuntimeError) {
  std::string caught;
  try {
    throw CredentialError("conflict");
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, "The bot credential already exists. Resume the recorded operation.");
  EXPECT_EQ(error_message("conflict"), caught);
  EXPECT_EQ(error_message("Conflict"), std::nullopt);
}

// --- credential ids and references ------------------------------------------------

bool lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(CredentialId, IsAVersion4UuidAsThirtyTwoLowercaseDigits) {
  std::string a = new_credential_id(), b = new_credential_id();
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.size(), 32u) << id;
    EXPECT_TRUE(lower_hex(id)) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_TRUE(_is_credential_id(id));
  }
  EXPECT_NE(a, b);
}

TEST(VaultReference, NewReferenceNamesTheIdAndAFreshTail) {
  const std::string id = new_credential_id();
  json one = new_reference(id), two = new_reference(id);
  ASSERT_TRUE(one.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : one.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "name"}));
  EXPECT_EQ(one["provider"], "tarnix-secrets");
  std::string name = one["name"], other = two["name"];
  EXPECT_EQ(name.size(), 99u);
  EXPECT_EQ(name.substr(0, 67), "credentials/vardeko/bot-token%3A" + id + "%3A");
  EXPECT_EQ(name.substr(0, 67), other.substr(0, 67));
  EXPECT_NE(name.substr(67), other.substr(67));
  EXPECT_TRUE(lower_hex(name.substr(67)));
  EXPECT_EQ(validate_reference(id, one), name);
  EXPECT_EQ(validate_reference(id, two), other);
}

TEST(VaultReference, NewReferenceRefusesIdsOfAnotherForm) {
  const std::string id = new_credential_id();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper[0] = 'A';  // at least one letter, whatever the draw
  for (const std::string& bad : {upper, id.substr(1), id + "0", id + "\n", std::string(), std::string(32, 'g'),
                                 id.substr(0, 8) + "-" + id.substr(9)}) {
    try {
      new_reference(bad);
      ADD_FAILURE() << "accepted [" << bad << "]";
    } catch (const CredentialError& e) {
      EXPECT_EQ(e.code(), "invalid_request");
      EXPECT_EQ(std::string_view(e.what()), INVALID);
    }
  }
}

TEST(VaultReference, ValidateRefusesEveryDefectWithOneCode) {
  const std::string id = new_credential_id();
  const json good = new_reference(id);
  const std::string name = good["name"];
  auto with = [&](const std::string& key, const json& value) {
    json r = good;
    r[key] = value;
    return r;
  };
  std::string lower_first = name, lower_second = name;
  lower_first.replace(lower_first.find("%3A"), 3, "%3a");
  lower_second.replace(lower_second.rfind("%3A"), 3, "%3a");
  struct Case {
    std::string label;
    std::string id;
    json reference;
  };
  const std::vector<Case> cases{
      {"another id", new_credential_id(), good},
      {"a third key", id, with("extra", 1)},
      {"only provider", id, json{{"provider", "tarnix-secrets"}}},
      {"only name", id, json{{"name", name}}},
      {"first escape in lower case", id, with("name", lower_first)},
      {"second escape in lower case", id, with("name", lower_second)},
      {"name with a final line break", id, with("name", name + "\n")},
      {"name one digit short", id, with("name", name.substr(0, 98))},
      {"name with upper-case digits", id, with("name", name.substr(0, 67) + std::string(32, 'A'))},
      {"name not text", id, with("name", 7)},
      {"another provider", id, with("provider", "keychain")},
      {"provider not text", id, with("provider", json::array())},
      {"a list", id, json::array({"tarnix-secrets", name})},
      {"a text", id, json(name)},
      {"nothing", id, json(nullptr)},
      {"an id with a line break", id + "\n", good},
      {"an id in upper case", std::string(32, 'A'), with("name", std::string(REFERENCE_PREFIX) + std::string(32, 'A') +
                                                                     "%3A" + std::string(32, 'a'))},
  };
  for (const auto& c : cases) {
    try {
      validate_reference(c.id, c.reference);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const CredentialError& e) {
      EXPECT_EQ(e.code(), "invalid_request") << c.label;
    }
  }
}

TEST(VaultReference, TheTailIsCheckedForFormOnly) {
  const std::string id(32, '0');
  json reference{{"name", std::string(REFERENCE_PREFIX) + id + "%3A" + std::string(32, 'f')},
                 {"provider", "tarnix-secrets"}};
  EXPECT_EQ(validate_reference(id, reference), reference["name"].get<std::string>()) << "key order does not matter";
}

// --- redact ---------------------------------------------------------------------------

struct RedactCase {
  std::string input;
  std::string expected;
};

TEST(Redact, MasksTokensInAddressesAndStandingAlone) {
  const std::string R = "<redacted-token>";
  const std::vector<RedactCase> cases{
      // method and file addresses: only the token segment goes
      {"GET https://api.telegram.org/bot123456:ABC-def_ghi/getMe", "GET https://api.telegram.org/bot" + R + "/getMe"},
      {"https://api.telegram.org/file/bot123:abc/photos/file_1.jpg",
       "https://api.telegram.org/file/bot" + R + "/photos/file_1.jpg"},
      {"https://x.test/bot123:abc?offset=5#frag", "https://x.test/bot" + R + "?offset=5#frag"},
      {"https://x.test/bot123:abc#frag", "https://x.test/bot" + R + "#frag"},
      {"\"https://x.test/bot1:a\" and 'https://x.test/bot2:b' <https://x.test/bot3:c>",
       "\"https://x.test/bot" + R + "\" and 'https://x.test/bot" + R + "' <https://x.test/bot" + R + ">"},
      {"/BOT123:abc/getMe", "/BOT" + R + "/getMe"},
      {"/bOtsecret", "/bOt" + R},
      {"/FILE/Bot99:z/doc", "/FILE/Bot" + R + "/doc"},
      {"/usr/local/bottles", "/usr/local/bot" + R},
      {"/botABC\u00a0tail", "/bot" + R + "\u00a0tail"},
      {"/botABC\ttail", "/bot" + R + "\ttail"},
      {"/bot\xff\xfe/x", "/bot" + R + "/x"},
      // "/bot" with nothing after it stays
      {"/bot/getMe", "/bot/getMe"},
      {"see /bot here", "see /bot here"},
      {"path /bot", "path /bot"},
      {"/file/bot/", "/file/bot/"},
      {"/file/x", "/file/x"},
      {"/bot\"123:abc", "/bot\"" + R},
      // free-standing tokens, digits included
      {"123:abc", R},
      {"token 123:abc", "token " + R},
      {"TOKEN=123456:AAE-x_y, next", "TOKEN=" + R + ", next"},
      {"key:123:abc", "key:" + R},
      {"(123:abc)", "(" + R + ")"},
      {"123:abc!tail", R + "!tail"},
      {"123:abc\u00e9", R + "\u00e9"},
      {"\u0663\u0664:abc", R},  // digits of another script
      {"url /bot1:a/x and 2:b", "url /bot" + R + "/x and " + R},
      {"bad \xff 123:abc", "bad \xff " + R},
      // clock times look like tokens; a colon and a space do not
      {"at 12:30 today", "at " + R + " today"},
      {"12: 30", "12: 30"},
      {"123:", "123:"},
      {"123:\u00e9", "123:\u00e9"},
      // digits right after a word character or a hyphen start nothing
      {"bot123:abc", "bot123:abc"},
      {"x_123:abc", "x_123:abc"},
      {"a-123:abc", "a-123:abc"},
      {"\u00e9123:abc", "\u00e9123:abc"},
      {"x\u0663123:abc", "x\u0663123:abc"},
      {"", ""},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.input), c.expected) << "input [" << c.input << "]";
    EXPECT_EQ(redact(c.expected), c.expected) << "masking twice changes [" << c.input << "]";
  }
}

TEST(Redact, ErrorsAreMaskedByTheirMessage) {
  EXPECT_EQ(redact(std::runtime_error("send failed: https://h/bot1:a/sendMessage")),
            "send failed: https://h/bot<redacted-token>/sendMessage");
  CredentialError e("locked");
  EXPECT_EQ(redact(e), e.what());
}

// --- sanitize_environment --------------------------------------------------------------

TEST(SanitizeEnvironment, DropsEveryBotTokenVariableWhateverItsCase) {
  const platform::env::Environment source{
      {"VARDEKO_BOT_TOKEN", "1:a"},        {"vardeko_bot_token_work", "2:b"}, {"TELEGRAM_BOT_TOKEN_X", "3:c"},
      {"Telegram_Bot_Token", "4:d"},       {"MY_VARDEKO_BOT_TOKEN", "keep"},  {"VARDEKO_BOT_TOKE", "keep"},
      {"TELEGRAM_BOT", "keep"},            {"PATH", "/bin"},                  {"OPENROUTER_API_KEY", "k"},
      {"telegram_bot_token_old", "5:e"},   {"MY_TELEGRAM_BOT_TOKEN", "keep"},
  };
  const platform::env::Environment copy = source;
  platform::env::Environment clean = sanitize_environment(source);
  EXPECT_EQ(clean, (platform::env::Environment{{"MY_TELEGRAM_BOT_TOKEN", "keep"},
                                               {"MY_VARDEKO_BOT_TOKEN", "keep"},
                                               {"OPENROUTER_API_KEY", "k"},
                                               {"PATH", "/bin"},
                                               {"TELEGRAM_BOT", "keep"},
                                               {"VARDEKO_BOT_TOKE", "keep"}}));
  EXPECT_EQ(source, copy) << "the source stays as it was";
}

TEST(SanitizeEnvironment, AnEmptyMappingGivesAnEmptyMapping) {
  testing_support::ScopedEnv env;
  env.set("H3_SANITIZE_PROBE", "seen");
  const platform::env::Environment empty;
  EXPECT_TRUE(sanitize_environment(empty).empty()) << "not the process environment";
}

TEST(SanitizeEnvironment, WithoutAnArgumentUsesTheProcessEnvironmentNow) {
  testing_support::ScopedEnv env;
  env.set("VARDEKO_BOT_TOKEN_HOME", "5:e").set("H3_SANITIZE_PROBE", "seen");
  platform::env::Environment clean = sanitize_environment();
  EXPECT_EQ(clean.count("VARDEKO_BOT_TOKEN_HOME"), 0u);
  EXPECT_EQ(clean.at("H3_SANITIZE_PROBE"), "seen");
  EXPECT_EQ(platform::env::get("VARDEKO_BOT_TOKEN_HOME"), "5:e") << "the process keeps its own";
  clean["H3_SANITIZE_PROBE"] = "changed";
  EXPECT_EQ(platform::env::get("H3_SANITIZE_PROBE"), "seen") << "the result is a copy";
}

}  // namespace
}  // namespace vardeko::bot_credentials
