// Seating a lane in a folder typed after /node, and resolving node ids.
#include <gtest/gtest.h>

#include "testing/support.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/nodes/test_support.hpp"

namespace vardeko::nodes {
namespace {
namespace fs = std::filesystem;
using testing_support::write_file;

using FolderSeating = nodes_testing::NodesTool;

TEST_F(FolderSeating, FolderArgumentsAndSlugs) {
  for (std::string text : {"~", "~/x", "  ~x", "\t~", "\xC2\xA0~/p"}) EXPECT_TRUE(is_folder_arg(text)) << text;
  for (std::string text : {"", "   ", "x~", "/tmp", "'~/x'", "\xE2\x80\x8B~"}) {
    EXPECT_FALSE(is_folder_arg(text)) << text;
  }
  for (std::string slug : {"/", "/a/b/", "//"}) EXPECT_TRUE(is_folder_slug(slug)) << slug;
  for (std::string slug : {"", "/a/b", "a/b/", "a"}) EXPECT_FALSE(is_folder_slug(slug)) << slug;
  EXPECT_EQ(with_trailing_slash(""), "");
  EXPECT_EQ(with_trailing_slash("/a"), "/a/");
  EXPECT_EQ(with_trailing_slash("/a/"), "/a/");
  EXPECT_EQ(with_trailing_slash("/"), "/");
}

TEST_F(FolderSeating, ParseFolderArgument) {
  std::string H = (base / "user").string();
  fs::create_directories(H + "/proj");
  fs::create_directories(H + "/My Project");
  fs::create_directories(H + "/b");
  write_file(H + "/notes.txt", "x");
  using Result = std::pair<std::optional<std::string>, std::optional<std::string>>;
  auto seat = [](const std::string& slug) { return Result{slug, std::nullopt}; };
  auto missing = [](const std::string& slug) { return Result{std::nullopt, std::string(FOLDER_MISSING) + slug}; };
  const Result help{std::nullopt, std::string(FOLDER_ARG_HELP)};
  const std::pair<std::string, Result> cases[] = {
      {"~", seat(H + "/")},
      {"~/proj", seat(H + "/proj/")},
      {"~/proj/", seat(H + "/proj/")},
      {"~/proj//", seat(H + "/proj/")},
      {"  ~/proj \n", seat(H + "/proj/")},
      {"'~/My Project'", seat(H + "/My Project/")},
      {"\"~/My Project\"", seat(H + "/My Project/")},
      {"\"'~/proj'\"", seat(H + "/proj/")},
      {"~/a/../b", seat(H + "/b/")},
      {"~/./proj/.", seat(H + "/proj/")},
      {"~/notes.txt", missing(H + "/notes.txt/")},
      {"~/nothing/here", missing(H + "/nothing/here/")},
      {"/tmp/x", help},
      {"proj", help},
      {"", help},
      {"   ", help},
      {"'\"''", help},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_folder_arg(text), expected) << text;

  EXPECT_EQ(FOLDER_ARG_HELP,
            "\xE2\x9A\xA0\xEF\xB8\x8F Folder seating needs a path that starts with ~ \xE2\x80\x94 e.g. "
            "`/node ~/some-project/`.");
  EXPECT_EQ(FOLDER_MISSING, "\xE2\x9A\xA0\xEF\xB8\x8F That directory doesn't exist: ");
}

TEST_F(FolderSeating, UnknownAccountIsTakenAgainstTheCurrentFolder) {
  fs::path previous = fs::current_path();
  fs::current_path(base);
  auto refused = parse_folder_arg("~no-such-account-here/x");
  fs::create_directories(base / "~no-such-account-here/x");
  auto seated = parse_folder_arg("~no-such-account-here/x");
  fs::current_path(previous);
  EXPECT_EQ(refused.second, std::string(FOLDER_MISSING) + (base / "~no-such-account-here/x/").string());
  EXPECT_EQ(seated.first, (base / "~no-such-account-here/x/").string());
}

TEST_F(FolderSeating, Resolve) {
  Registry registry{.nodes = {{"web", Node{.id = "web", .directory = "/w/web"}},
                              {"far", Node{.id = "far", .remote_ref = "me@x/far"}},
                              {"/x/", Node{.id = "/x/", .directory = "/elsewhere"}}},
                    .configured = true,
                    .home = "/h"};
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"web", "/w/web"},
      {"Web", std::nullopt},
      {"far", std::nullopt},
      {"home", (base / "work").string()},
      {"/x/", "/elsewhere"},
      {(base / "deleted/").string(), (base / "deleted/").string()},
      {"/", "/"},
      {"/no/slash", std::nullopt},
      {"unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [slug, expected] : cases) EXPECT_EQ(resolve(slug, &registry), expected) << slug;

  Registry named_home{.nodes = {{"home", Node{.id = "home", .directory = "/w/h"}}}, .configured = true};
  EXPECT_EQ(resolve("home", &named_home), "/w/h");
  Registry folderless_home{.nodes = {{"home", Node{.id = "home"}}}, .configured = true};
  EXPECT_EQ(resolve("home", &folderless_home), std::nullopt);
  EXPECT_TRUE(tool.calls().empty());
}

TEST_F(FolderSeating, ResolveReadsTheRegistryOnceWhenNoneIsGiven) {
  fs::create_directories(base / "f/site");
  env.set("VARDEKO_TARNIX_HOME", home.string());
  tool.reply("list-account", {.out = R"({"nodes": [{"id": "site", "domains": [")" + (base / "f/site").string() +
                                         R"("]}]})"});
  EXPECT_EQ(resolve("site"), (base / "f/site").string());
  EXPECT_EQ(tool.calls().size(), 1u);
  EXPECT_EQ(resolve("home"), (base / "work").string());
  EXPECT_EQ(tool.calls().size(), 2u);
}

}  // namespace
}  // namespace vardeko::nodes
