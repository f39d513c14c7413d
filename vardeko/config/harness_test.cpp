#include "vardeko/config/harness.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/support.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/config/lane.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace {
namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::StandInBin;
using testing_support::StandInReply;
using testing_support::TempDir;
using testing_support::write_file;

void make_program(const fs::path& path) {
  write_file(path, "#!/bin/sh\nexit 0\n");
  ::chmod(path.c_str(), 0755);
}

// A home folder, a system root and a PATH of this test's own, so that nothing
// on this machine is found by accident.
struct Harnesses {
  TempDir tmp{"harness"};
  fs::path home = tmp / "home";
  fs::path root = tmp / "root";
  fs::path path_dir = tmp / "path-bin";
  ScopedLoadContext load;
  ScopedEnv env;
  explicit Harnesses(platform::env::Environment extra = {}) : load(context(extra)) {
    fs::create_directories(home);
    fs::create_directories(path_dir);
    env.set("PATH", path_dir.string());
  }
  LoadContext context(platform::env::Environment extra) const {
    LoadContext c;
    c.home = home;
    c.system_root = root;
    c.env = std::move(extra);
    if (!c.env.count("VARDEKO_STATE_DIR")) c.env["VARDEKO_STATE_DIR"] = (tmp / "state").string();
    return c;
  }
  // The four common folders as this test's installation sees them.
  std::string common(const std::string& extra_front = "") const {
    std::string out = extra_front;
    for (const fs::path& p : {home / ".local/bin", root / "opt/homebrew/bin", root / "usr/local/bin",
                              home / ".bun/bin"}) {
      if (!out.empty()) out += ":";
      out += p.string();
    }
    return out;
  }
};

// --- executable resolution ----------------------------------------------------------

TEST(HarnessBins, PinsAreTakenAsWrittenAndNotTested) {
  Harnesses h({{"VARDEKO_CODEX_BIN", "  /nowhere/codex \n"},
               {"VARDEKO_CLAUDE_BIN", "~/tools//./claude"},
               {"VARDEKO_OPENCODE_BIN", "/x/~/opencode"},
               {"VARDEKO_GROK_BIN", "   "},
               {"VARDEKO_ORV_BIN", "orv-dev"}});
  make_program(h.path_dir / "grok");
  EXPECT_EQ(resolve_harness_bin("codex"), (HarnessBin{"codex", "/nowhere/codex", "VARDEKO_CODEX_BIN"}));
  EXPECT_FALSE(harness_installed("codex"));
  EXPECT_EQ(harness_bin("codex"), "/nowhere/codex");
  EXPECT_EQ(resolve_harness_bin("claude"),
            (HarnessBin{"claude", (h.home / "tools/claude").string(), "VARDEKO_CLAUDE_BIN"}));
  EXPECT_EQ(resolve_harness_bin("opencode")->path, "/x/~/opencode") << "only a leading ~ is expanded";
  EXPECT_EQ(resolve_harness_bin("grok"), (HarnessBin{"grok", (h.path_dir / "grok").string(), "PATH"}))
      << "a pin of blanks is no pin";
  // A bare command name stays a name; installed means found on PATH.
  EXPECT_EQ(resolve_harness_bin("orv"), (HarnessBin{"orv", "orv-dev", "VARDEKO_ORV_BIN"}));
  EXPECT_FALSE(harness_installed("orv"));
  make_program(h.path_dir / "orv-dev");
  EXPECT_TRUE(harness_installed("orv"));
  EXPECT_EQ(_pinned_bin("codex"), "/nowhere/codex");
  EXPECT_THROW(_pinned_bin("Codex"), std::out_of_range);
}

TEST(HarnessBins, PinTableFollowsTheCatalogue) {
  const auto& pins = HARNESS_BIN_PINS();
  ASSERT_EQ(pins.size(), 5u);
  for (std::size_t i = 0; i < pins.size(); ++i) EXPECT_EQ(pins[i].first, VALID_HARNESSES()[i]);
  EXPECT_EQ(pins[0].second.setting, "CLAUDE_BIN");
  EXPECT_EQ(pins[0].second.env_var, "VARDEKO_CLAUDE_BIN");
  EXPECT_EQ(pins[4].second.env_var, "VARDEKO_GROK_BIN");
}

TEST(HarnessBins, SearchPathThenOwnInstallThenCommonFolders) {
  Harnesses h;
  make_program(h.path_dir / "claude");
  make_program(h.home / ".claude/local/claude");
  EXPECT_EQ(resolve_harness_bin("claude")->source, "PATH") << "the search path comes first";
  fs::remove(h.path_dir / "claude");
  EXPECT_EQ(resolve_harness_bin("claude"),
            (HarnessBin{"claude", (h.home / ".claude/local/claude").string(), "well-known location"}));

  // A folder, or a file without execute permission, is passed over.
  fs::create_directories(h.home / ".codex/packages/standalone/current/bin/codex");
  write_file(h.home / ".local/bin/codex", "not a program");
  make_program(h.root / "usr/local/bin/codex");
  EXPECT_EQ(resolve_harness_bin("codex"),
            (HarnessBin{"codex", (h.root / "usr/local/bin/codex").string(), "well-known location"}));
  EXPECT_TRUE(harness_installed("codex"));

  // Found while running: nothing is cached.
  EXPECT_EQ(resolve_harness_bin("opencode")->source, "not found");
  make_program(h.home / ".bun/bin/opencode");
  EXPECT_EQ(resolve_harness_bin("opencode")->source, "well-known location");
}

TEST(HarnessBins, NothingFoundIsNoError) {
  Harnesses h;
  EXPECT_EQ(resolve_harness_bin("grok"), (HarnessBin{"grok", std::nullopt, "not found"}));
  EXPECT_EQ(harness_bin("grok"), "grok");
  EXPECT_FALSE(harness_installed("grok"));
  std::vector<HarnessBin> report = harness_report();
  ASSERT_EQ(report.size(), 5u);
  for (std::size_t i = 0; i < report.size(); ++i) {
    EXPECT_EQ(report[i], (HarnessBin{VALID_HARNESSES()[i], std::nullopt, "not found"}));
  }
  EXPECT_TRUE(installed_harnesses().empty());
}

TEST(HarnessBins, IdsOutsideTheCatalogue) {
  Harnesses h;
  make_program(h.path_dir / "Claude");
  for (const char* id : {"Claude", "vardeko", "", "claude "}) {
    EXPECT_EQ(resolve_harness_bin(id), std::nullopt) << id;
    EXPECT_EQ(harness_bin(id), std::nullopt) << id;
    EXPECT_TRUE(harness_search_path(id).empty()) << id;
    EXPECT_FALSE(harness_installed(id)) << id;
  }
}

TEST(HarnessBins, InstalledHarnessesInCatalogueOrder) {
  Harnesses h;
  make_program(h.path_dir / "grok");
  make_program(h.home / ".codex/packages/standalone/current/bin/codex");
  EXPECT_EQ(installed_harnesses(), (std::vector<std::string>{"codex", "grok"}));
}

TEST(HarnessBins, SearchPathCandidates) {
  Harnesses h;
  const fs::path& H = h.home;
  const fs::path& R = h.root;
  EXPECT_EQ(harness_search_path("claude"),
            (std::vector<std::string>{(H / ".claude/local/claude").string(), (H / ".local/bin/claude").string(),
                                      (R / "opt/homebrew/bin/claude").string(),
                                      (R / "usr/local/bin/claude").string(), (H / ".bun/bin/claude").string()}));
  EXPECT_EQ(harness_search_path("codex").front(), (H / ".codex/packages/standalone/current/bin/codex").string());
  EXPECT_EQ(harness_search_path("orv").front(), (H / ".orv/bin/orv").string());
}

TEST(HarnessBins, ChildPathAddsTheCommonFoldersItLacks) {
  Harnesses h;
  const std::string usr_local = (h.root / "usr/local/bin").string();
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"", h.common()},
      {":/a::/b:", h.common("/a:/b")},
      {"/a:/a", h.common("/a:/a")},
      {"/a:" + usr_local,
       "/a:" + usr_local + ":" + (h.home / ".local/bin").string() + ":" + (h.root / "opt/homebrew/bin").string() +
           ":" + (h.home / ".bun/bin").string()},
      {"~/.local/bin", "~/.local/bin:" + h.common()},
  };
  for (const auto& [base, expected] : cases) EXPECT_EQ(harness_child_path(base), expected) << *base;

  // Absent: this process's PATH now, or nothing when it is unset.
  EXPECT_EQ(harness_child_path(), h.common(h.path_dir.string()));
  h.env.unset("PATH");
  EXPECT_EQ(harness_child_path(), h.common());
}

TEST(HarnessBins, ExecutableTest) {
  Harnesses h;
  make_program(h.path_dir / "tool");
  fs::create_directories(h.tmp / "second");
  make_program(h.tmp / "second/other");
  EXPECT_EQ(_which("tool"), (h.path_dir / "tool").string());
  EXPECT_EQ(_which((h.path_dir / "tool").string()), (h.path_dir / "tool").string());
  EXPECT_EQ(_which((h.path_dir).string()), std::nullopt) << "a folder is no program";
  EXPECT_EQ(_which("other"), std::nullopt);
  h.env.set("PATH", h.path_dir.string() + ":" + h.path_dir.string() + ":" + (h.tmp / "second").string());
  EXPECT_EQ(_which("other"), (h.tmp / "second/other").string());
  h.env.set("PATH", "");
  EXPECT_EQ(_which("tool"), std::nullopt) << "an empty PATH finds nothing";
  h.env.unset("PATH");
  EXPECT_EQ(_which("sh"), "/bin/sh") << "an unset PATH means the system's default search path";
}

TEST(HarnessBins, HomeExpansionAndNormalForm) {
  Harnesses h;
  EXPECT_EQ(_expand_user("~"), h.home.string());
  EXPECT_EQ(_expand_user("~/a//b/./c/"), (h.home / "a/b/c").string());
  EXPECT_EQ(_expand_user("/abs/~/x"), "/abs/~/x");
  EXPECT_EQ(_expand_user("~root/x"), "/root/x");
  EXPECT_THROW(_expand_user("~no-such-account-h3/x"), HomeFolderError);

  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {"/", "/"},         {"a//b/./c/", "a/b/c"}, {"/a/../b", "/b"}, {"/../x", "/x"},
      {"../a", "../a"}, {"a/../../b", "../b"}, {"///a", "/a"},      {"//a", "//a"},    {"./", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(_normpath(in), out) << in;
}

// --- the child environment ---------------------------------------------------------

// The orv case: keys in a private file store, the lane endpoint fixed.
struct OrvChild : Harnesses {
  static constexpr const char* ENDPOINT = "https://lane.test/api/v1/llm";
  explicit OrvChild(platform::env::Environment extra = {}) : Harnesses(with_endpoint(std::move(extra))) {
    env.set("VARDEKO_SECRETS_BACKEND", "file").set("VARDEKO_SECRETS_DIR", (tmp / "secrets").string());
    env.unset("VARDEKO_OPENROUTER_API_KEY").unset("OPENROUTER_API_KEY");
  }
  static platform::env::Environment with_endpoint(platform::env::Environment extra) {
    extra.emplace("VARDEKO_PLATFORM_LLM_URL", ENDPOINT);
    return extra;
  }
  void store_key(std::string_view account, const std::string& value) {
    write_file(tmp / "secrets" / std::string(account), value);
  }
  fs::path config_file() const { return ORV_HARNESS_HOME() / "config.json"; }
};

const std::string FRESH_CONFIG =
    "{\n"
    "  \"providers\": {\n"
    "    \"vadavuru\": {\n"
    "      \"baseUrl\": \"https://lane.test/api/v1/llm\"\n"
    "    }\n"
    "  }\n"
    "}\n";

TEST(HarnessChildEnv, OtherHarnessesGetPathUtf8AndNoBotTokens) {
  Harnesses h;
  StandInBin bin(h.tmp / "bin");
  bin.add("security", StandInReply{.out = "never"});
  h.env.set("VARDEKO_SECRETS_BACKEND", "keychain").set("PATH", bin.folder().string() + ":/usr/bin:/bin");
  platform::env::Environment base{{"OPENROUTER_API_KEY", "or-inherited"},
                                  {"vardeko_bot_token_work", "1:a"},
                                  {"PATH", "/base/bin"},
                                  {"PYTHONUTF8", "0"},
                                  {"HOME", "/h"}};
  for (std::optional<std::string> harness : {std::optional<std::string>("claude"), std::optional<std::string>()}) {
    platform::env::Environment env = harness_child_env({.base = base, .harness = harness});
    EXPECT_EQ(env, (platform::env::Environment{{"HOME", "/h"},
                                               {"OPENROUTER_API_KEY", "or-inherited"},
                                               {"PATH", h.common("/base/bin")},
                                               {"PYTHONIOENCODING", "utf-8"},
                                               {"PYTHONUTF8", "1"}}));
  }
  EXPECT_TRUE(bin.calls("security").empty()) << "no secret is looked up for other harnesses";
  EXPECT_FALSE(fs::exists(h.tmp / "state" / "orv-home"));
}

TEST(HarnessChildEnv, WithoutABaseTheProcessEnvironmentIsUsed) {
  Harnesses h;
  h.env.set("TELEGRAM_BOT_TOKEN", "2:b").set("H3_CHILD_PROBE", "yes");
  platform::env::Environment env = harness_child_env({.harness = "codex"});
  EXPECT_EQ(env.count("TELEGRAM_BOT_TOKEN"), 0u);
  EXPECT_EQ(env.at("H3_CHILD_PROBE"), "yes");
  EXPECT_EQ(env.at("PATH"), h.common(h.path_dir.string()));

  // A base without PATH starts from the bridge's own search path.
  EXPECT_EQ(harness_child_env({.base = platform::env::Environment{}}).at("PATH"), h.common(h.path_dir.string()));
}

TEST(HarnessChildEnv, OrvWithoutItsKeyGetsNoKeyAndNoHome) {
  OrvChild o;
  o.store_key(OPENROUTER_KEY_ACCOUNT, "or-stored");  // the other mode's key does not count
  platform::env::Environment env = harness_child_env({.base = platform::env::Environment{}, .harness = "orv"});
  EXPECT_EQ(env.count("VADAVURU_API_KEY"), 0u);
  EXPECT_EQ(env.count("OPENROUTER_API_KEY"), 0u);
  EXPECT_EQ(env.count("HARNESS_HOME"), 0u);
  EXPECT_FALSE(fs::exists(o.config_file()));
}

TEST(HarnessChildEnv, OrvCarriesTheKeyOfItsModeAndThePreparedHome) {
  struct Case {
    std::string mode;
    std::string stored_account;
    std::string variable;
    std::string absent;
  };
  const Case cases[] = {
      {"credits", std::string(VARDEKO_API_KEY_ACCOUNT), "VADAVURU_API_KEY", "OPENROUTER_API_KEY"},
      {"openrouter", std::string(OPENROUTER_KEY_ACCOUNT), "OPENROUTER_API_KEY", "VADAVURU_API_KEY"},
  };
  for (const auto& c : cases) {
    OrvChild o;
    ASSERT_TRUE(set_vardeko_credential(c.mode));
    o.store_key(c.stored_account, "key-" + c.mode + "\n");
    platform::env::Environment env =
        harness_child_env({.base = platform::env::Environment{{"HARNESS_HOME", "/old"}}, .harness = "orv"});
    EXPECT_EQ(env.at(c.variable), "key-" + c.mode) << c.mode;
    EXPECT_EQ(env.count(c.absent), 0u) << c.mode;
    EXPECT_EQ(env.at("HARNESS_HOME"), (o.tmp / "state/orv-home").string()) << c.mode;
    EXPECT_EQ(platform::files::read_file(o.config_file()), FRESH_CONFIG) << c.mode;
  }
}

TEST(HarnessChildEnv, AnEmptyStoredKeyIsStillAKey) {
  OrvChild o;
  o.store_key(VARDEKO_API_KEY_ACCOUNT, "");
  platform::env::Environment env = harness_child_env({.base = platform::env::Environment{}, .harness = "orv"});
  EXPECT_EQ(env.at("VADAVURU_API_KEY"), "");
  EXPECT_TRUE(env.count("HARNESS_HOME"));
}

TEST(HarnessChildEnv, KeyFromTheKeychainTool) {
  OrvChild o;
  StandInBin bin(o.tmp / "bin");
  bin.add("security", StandInReply{.out = "vk-keychain\n"});
  o.env.set("VARDEKO_SECRETS_BACKEND", "keychain").set("PATH", bin.folder().string() + ":/usr/bin:/bin");
  platform::env::Environment env = harness_child_env({.base = platform::env::Environment{}, .harness = "orv"});
  EXPECT_EQ(env.at("VADAVURU_API_KEY"), "vk-keychain");
  auto calls = bin.calls("security");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"find-generic-password", "-a", "vardeko-api-key", "-s",
                                                     "vardeko", "-w"}));
}

TEST(HarnessChildEnv, AHomeThatCannotBeMadeCostsOnlyHarnessHome) {
  TempDir blocker("blocker");
  write_file(blocker / "file", "x");
  OrvChild o({{"VARDEKO_ORV_HARNESS_HOME", (blocker / "file" / "home").string()}});
  o.store_key(VARDEKO_API_KEY_ACCOUNT, "vk");
  platform::env::Environment env =
      harness_child_env({.base = platform::env::Environment{{"HARNESS_HOME", "/inherited"}}, .harness = "orv"});
  EXPECT_EQ(env.at("VADAVURU_API_KEY"), "vk");
  EXPECT_EQ(env.at("HARNESS_HOME"), "/inherited") << "an inherited value stays";
  EXPECT_THROW(ensure_orv_harness_home(), platform::files::FileError);
}

TEST(OrvHarnessHome, LocationSetting) {
  {
    Harnesses h;
    EXPECT_EQ(ORV_HARNESS_HOME(), h.tmp / "state" / "orv-home");
  }
  {
    Harnesses h(platform::env::Environment{{"VARDEKO_ORV_HARNESS_HOME", "~/orv"}});
    EXPECT_EQ(ORV_HARNESS_HOME(), fs::path("~/orv")) << "not expanded";
  }
  Harnesses h(platform::env::Environment{{"VARDEKO_ORV_HARNESS_HOME", ""}});
  EXPECT_EQ(ORV_HARNESS_HOME(), fs::path(".")) << "set but empty names the working folder";
}

TEST(OrvHarnessHome, DamagedOrForeignConfigStartsOver) {
  for (const std::string content : {"[1, 2]", "{not json", "\"text\"", "null", "{\"a\": \"\xFF\"}",
                                    "\xEF\xBB\xBF{\"a\": 1}", ""}) {
    OrvChild o;
    write_file(o.config_file(), content);
    EXPECT_EQ(ensure_orv_harness_home(), o.tmp / "state/orv-home");
    EXPECT_EQ(platform::files::read_file(o.config_file()), FRESH_CONFIG) << content;
  }
}

TEST(OrvHarnessHome, OtherMembersKeepTheirValuesAndPlaces) {
  OrvChild o;
  write_file(o.config_file(),
             R"({"model": "m\u00e9", "providers": "none", "tail": [1, {"x": null}]})");
  ensure_orv_harness_home();
  EXPECT_EQ(platform::files::read_file(o.config_file()),
            "{\n"
            "  \"model\": \"m\\u00e9\",\n"
            "  \"providers\": {\n"
            "    \"vadavuru\": {\n"
            "      \"baseUrl\": \"https://lane.test/api/v1/llm\"\n"
            "    }\n"
            "  },\n"
            "  \"tail\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ]\n"
            "}\n");

  write_file(o.config_file(),
             R"({"providers": {"other": {"k": 1}, "vadavuru": {"apiKey": "x", "baseUrl": "https://old"}}})");
  ensure_orv_harness_home();
  auto doc = nlohmann::ordered_json::parse(platform::files::read_file(o.config_file()));
  EXPECT_EQ(doc.dump(), R"({"providers":{"other":{"k":1},"vadavuru":{"apiKey":"x","baseUrl":"https://lane.test/api/v1/llm"}}})");
}

TEST(OrvHarnessHome, UpToDateConfigIsNotRewritten) {
  OrvChild o;
  const std::string current =
      R"({"providers":{"vadavuru":{"baseUrl":"https://lane.test/api/v1/llm","extra":true}},"z":1})";
  write_file(o.config_file(), current);
  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(o.config_file(), old_time);
  ensure_orv_harness_home();
  EXPECT_EQ(platform::files::read_file(o.config_file()), current);
  EXPECT_EQ(fs::last_write_time(o.config_file()), old_time);
}

}  // namespace
}  // namespace vardeko::config
