#include "vardeko/access/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace vardeko::access {
namespace {
using channels::base::ChannelAddress;
using channels::base::InboundMessage;

InboundMessage message(std::string delivery, std::string text) {
  return InboundMessage{.delivery_id = delivery,
                        .message_id = "m" + delivery,
                        .address = {"telegram", "default", "42", "42", "private"},
                        .text = text,
                        .caption = std::nullopt,
                        .attachment = std::nullopt};
}

TEST(AuthContextRecord, BuiltFromTheUserIdAloneHasEveryDefault) {
  AuthContext ctx{.user_id = 42LL};
  EXPECT_EQ(ctx.user_id, UserId(42LL));
  EXPECT_EQ(ctx.profile, "default");
  EXPECT_EQ(ctx.role, "owner");
  EXPECT_EQ(ctx.principal, std::nullopt);
  EXPECT_FALSE(ctx.legacy);
  EXPECT_EQ(ctx.channel, "telegram");
  EXPECT_EQ(ctx.inbound, std::nullopt);
  EXPECT_EQ(ctx.group_chat_id, std::nullopt);
  EXPECT_EQ(ctx.group_node, std::nullopt);
  EXPECT_EQ(ctx.sender_id, std::nullopt);
  EXPECT_EQ(ctx.reply_to_message_id, std::nullopt);
  EXPECT_EQ(ctx.group_note, std::nullopt);
  EXPECT_EQ(ctx.access_generation, 0);
}

TEST(AuthContextRecord, TheMessageTakesNoPartInEqualityHashOrPrintedForm) {
  AuthContext a{.user_id = 42LL, .inbound = message("1", "secret words")};
  AuthContext b{.user_id = 42LL, .inbound = message("2", "other")};
  AuthContext none{.user_id = 42LL};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, none);
  std::hash<AuthContext> hash;
  EXPECT_EQ(hash(a), hash(b));
  EXPECT_EQ(hash(a), hash(none));
  EXPECT_EQ(to_string(a), to_string(none));
  EXPECT_EQ(to_string(a).find("secret"), std::string::npos);
  EXPECT_EQ(to_string(a).find("inbound"), std::string::npos);
}

TEST(AuthContextRecord, EveryOtherFieldTellsContextsApart) {
  const AuthContext base{.user_id = 42LL};
  auto changed = [&](auto change) {
    AuthContext copy = base;
    change(copy);
    return copy;
  };
  const AuthContext variants[] = {
      changed([](AuthContext& c) { c.user_id = std::string("42"); }),
      changed([](AuthContext& c) { c.user_id = 43LL; }),
      changed([](AuthContext& c) { c.profile = "other"; }),
      changed([](AuthContext& c) { c.role = "member"; }),
      changed([](AuthContext& c) { c.principal = state::Principal{42LL}; }),
      changed([](AuthContext& c) { c.legacy = true; }),
      changed([](AuthContext& c) { c.channel = "imessage"; }),
      changed([](AuthContext& c) { c.group_chat_id = -42; }),
      changed([](AuthContext& c) { c.group_node = ""; }),
      changed([](AuthContext& c) { c.sender_id = 42; }),
      changed([](AuthContext& c) { c.reply_to_message_id = "7"; }),
      changed([](AuthContext& c) { c.group_note = ""; }),
      changed([](AuthContext& c) { c.access_generation = 1; }),
  };
  std::unordered_set<AuthContext> set{base};
  for (const AuthContext& v : variants) {
    EXPECT_NE(v, base) << to_string(v);
    EXPECT_NE(to_string(v), to_string(base));
    set.insert(v);
  }
  EXPECT_EQ(set.size(), std::size(variants) + 1);
}

TEST(AuthContextRecord, PrintedFormNamesEveryFieldInOrderAndKeepsIdKindsApart) {
  AuthContext group{.user_id = std::string("g-42"),
                    .role = "member",
                    .principal = state::Principal{std::string("g-42")},
                    .group_chat_id = -42,
                    .group_node = "site",
                    .sender_id = 7,
                    .access_generation = 3};
  EXPECT_EQ(to_string(group),
            "AuthContext(user_id='g-42', profile='default', role='member', "
            "principal=Principal(user_id='g-42', profile='default', channel='telegram', root_files=False), "
            "legacy=False, channel='telegram', group_chat_id=-42, group_node='site', sender_id=7, "
            "reply_to_message_id=None, group_note=None, access_generation=3)");
  EXPECT_NE(to_string(AuthContext{.user_id = 42LL}), to_string(AuthContext{.user_id = std::string("42")}));
}

TEST(AuthContextRecord, AChangedCopyKeepsTheOriginal) {
  const AuthContext original{.user_id = 5LL, .group_chat_id = -100};
  AuthContext copy = original;
  copy.inbound = message("9", "hi");
  copy.reply_to_message_id = "9";
  EXPECT_EQ(original.reply_to_message_id, std::nullopt);
  EXPECT_EQ(original.inbound, std::nullopt);
  EXPECT_NE(copy, original);
}

TEST(InboundMessageRecord, BuiltFromItsSixLeadingFieldsHasTheRestUnset) {
  InboundMessage m = message("1", "hello");
  EXPECT_FALSE(m.mentions_bot);
  EXPECT_FALSE(m.reply_to_bot);
  EXPECT_EQ(m.service, std::nullopt);
  EXPECT_EQ(m.media_group_id, std::nullopt);
  EXPECT_EQ(m.topic_id, std::nullopt);
  EXPECT_EQ(m.reply_to, std::nullopt);
  InboundMessage other = m;
  other.address.profile = "second";
  EXPECT_NE(m, other);
}

TEST(AccessResult, EqualWhenBothFieldsAre) {
  EXPECT_EQ((Result{true, ""}), (Result{true, ""}));
  EXPECT_NE((Result{true, ""}), (Result{false, ""}));
  EXPECT_NE((Result{false, "a"}), (Result{false, "b"}));
}

TEST(AccessErrors, CarryTheirFixedMessagesAndBelongToTheGeneralFamilies) {
  try {
    throw AccessDataError();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Access data cannot be read safely.");
  }
  try {
    throw AccessLockTimeout(LOCK_TIMED_OUT);
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "access registry lock timed out");
  }
  EXPECT_EQ(ADMISSION_CANCELLED, "access registry admission cancelled");
}

TEST(SlugCheck, AcceptsAndRefusesByTheWholeText) {
  const std::string refusal = "Slug must be lowercase letters/digits/hyphens, starting with a letter.";
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"a-", true},
      {"a--b", true},
      {"abc123", true},
      {std::string(32, 'x'), true},
      {"a" + std::string(31, '9'), true},
      {"", false},
      {"1abc", false},
      {"-abc", false},
      {"Abc", false},
      {"abC", false},
      {"a_b", false},
      {"a.b", false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {"\xC3\xA9t\xC3\xA9", false},
      {std::string(33, 'x'), false},
      {"abc\n", false},
      {"\nabc", false},
      {"ab\ncd", false},
      {std::string("ab\0c", 4), false},
      {"abc ", false},
  };
  for (const auto& [slug, ok] : cases) {
    Result result = validate_slug(slug);
    EXPECT_EQ(result.ok, ok) << slug;
    EXPECT_EQ(result.message, ok ? "" : refusal) << slug;
  }
}

TEST(SlugCheck, RefusalBeginsWithTheLabel) {
  EXPECT_EQ(validate_slug("Bad", {.label = "Thread"}).message,
            "Thread must be lowercase letters/digits/hyphens, starting with a letter.");
  EXPECT_EQ(validate_slug(std::string(40, 'a'), {.label = "Profile"}).message,
            "Profile must be lowercase letters/digits/hyphens, starting with a letter.");
}

TEST(NodeNameCheck, TestsRunInOrderAndTheFirstFailureDecides) {
  const std::string padded = "Node name must be non-empty and not padded with spaces.";
  const std::string too_long = "Node name must be at most 64 characters.";
  const std::string control = "Node name must not contain control characters.";
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += e_acute;
  const std::pair<std::string, std::string> cases[] = {
      {"site", ""},
      {"my site", ""},
      {std::string(64, 'n'), ""},
      {wide, ""},
      {"a\xC2\x85" "b", ""},   // U+0085 inside
      {"a\xC2\xA0" "b", ""},   // U+00A0 inside
      {"a\xC2\x80" "b", ""},   // C1 controls pass
      {"", padded},
      {" ", padded},
      {" site", padded},
      {"site ", padded},
      {"\tsite", padded},
      {"site\t", padded},
      {"\xC2\xA0site", padded},
      {"site\xC2\xA0", padded},
      {"\x1Fsite", padded},
      {"site\x1C", padded},
      {"site\xE3\x80\x80", padded},  // U+3000
      {"\xE2\x80\xA8site", padded},  // U+2028
      {" " + std::string(65, 'x'), padded},
      {std::string(65, 'x'), too_long},
      {std::string(30, 'x') + "\n" + std::string(34, 'x'), too_long},
      {"a\nb", control},
      {"a\tb", control},
      {std::string("a\0b", 3), control},
      {"a\x1F" "b", control},
      {"a\x7F" "b", control},
      {"\x7Fsite", control},
      {"site\x7F", control},
  };
  for (const auto& [name, message] : cases) {
    Result result = validate_node_name(name);
    EXPECT_EQ(result.ok, message.empty()) << name;
    EXPECT_EQ(result.message, message) << name;
  }
  EXPECT_EQ(validate_node_name("", {.label = "Group"}).message,
            "Group name must be non-empty and not padded with spaces.");
}

}  // namespace
}  // namespace vardeko::access
