#include "vardeko/config/core.hpp"

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace vardeko::config {
namespace {

struct IntCase {
  std::optional<std::string> value;  // none = unset
  long long expected;
};

TEST(EnvInt, ReadsPositiveWholeNumbersElseTheDefault) {
  const IntCase cases[] = {
      {std::nullopt, 8}, {"3", 3},      {"0", 8},       {"-2", 8},      {"", 8},     {"abc", 8},
      {"2.5", 8},        {" 12 ", 12},  {"+4", 4},      {"1_0", 10},    {"007", 7},  {"1e3", 8},
      {"0x10", 8},       {"1__0", 8},   {"_1", 8},      {"1_", 8},      {"+", 8},    {"\t9\n", 9},
      {"- 3", 8},        {"99999999999999999999", 9223372036854775807LL},
  };
  for (const auto& c : cases) {
    LoadContext context;
    if (c.value) context.env["X"] = *c.value;
    EXPECT_EQ(_env_int(context, "X", 8), c.expected) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST(EnvFlag, ComparesTheLowerCasedUntrimmedValue) {
  LoadContext context;
  context.env = {{"A", "On"}, {"B", "on "}, {"C", ""}};
  EXPECT_TRUE(_env_flag(context, "A", "0", {"1", "on"}));
  EXPECT_FALSE(_env_flag(context, "B", "0", {"1", "on"}));
  EXPECT_FALSE(_env_flag(context, "C", "1", {"1", "on"})) << "an empty value is not the default";
  EXPECT_TRUE(_env_flag(context, "UNSET", "1", {"1", "on"}));
  EXPECT_EQ(_env_word(context, "A", "x"), "on");
}

struct Counted {
  int calls_seen;
  std::string value;
};
int make_calls = 0;
Counted make_counted(const LoadContext& context) {
  ++make_calls;
  return {make_calls, context.get("COUNTED").value_or("none")};
}

TEST(Loaded, ComputesOncePerContextAndAgainForANewOne) {
  LoadContext first;
  first.env["COUNTED"] = "one";
  ScopedLoadContext outer(first);
  const auto& a = loaded<Counted, make_counted>();
  const auto& b = loaded<Counted, make_counted>();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.value, "one");
  int calls = make_calls;
  {
    LoadContext second;
    second.env["COUNTED"] = "two";
    ScopedLoadContext inner(second);
    EXPECT_EQ((loaded<Counted, make_counted>().value), "two");
    EXPECT_EQ(make_calls, calls + 1);
    EXPECT_EQ(a.value, "one") << "values of a replaced context stay valid";
  }
  EXPECT_EQ((loaded<Counted, make_counted>().value), "one");
}

TEST(LoadContext, ProcessContextTakesHomeFromTheEnvironment) {
  testing_support::ScopedEnv env;
  env.set("HOME", "/somewhere/else");
  auto context = context_from_process();
  EXPECT_EQ(context.home, "/somewhere/else");
  EXPECT_EQ(context.get("HOME"), "/somewhere/else");
  env.unset("HOME");
  EXPECT_FALSE(context_from_process().home.empty()) << "the account's home stands in";
}

TEST(LoadContext, SystemPathsLieUnderTheRoot) {
  LoadContext context;
  context.system_root = "/tmp/fake-root";
  EXPECT_EQ(context.system_path("/opt/homebrew/bin"), "/tmp/fake-root/opt/homebrew/bin");
}

TEST(Text, TrimAndLower) {
  EXPECT_EQ(_trim(" \t a b \n"), "a b");
  EXPECT_EQ(_trim("   "), "");
  EXPECT_EQ(_lower("MiXeD \xC3\x89"), "mixed \xC3\x89");
}

}  // namespace
}  // namespace vardeko::config
