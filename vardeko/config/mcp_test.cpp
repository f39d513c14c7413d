#include "vardeko/config/mcp.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/files.hpp"
#include "testing/support.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::config {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

struct Mcp {
  TempDir tmp{"mcp"};
  fs::path state = tmp / "deep" / "state";
  ScopedLoadContext load;
  explicit Mcp(platform::env::Environment extra = {}) : load(context(std::move(extra))) {}
  LoadContext context(platform::env::Environment extra) const {
    LoadContext c;
    c.home = tmp.path();
    c.env = std::move(extra);
    c.env["VARDEKO_STATE_DIR"] = state.string();
    return c;
  }
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(TarnixMcp, Settings) {
  struct Case {
    platform::env::Environment env;
    std::string bin;
    std::optional<std::string> node;
  };
  const Case cases[] = {
      {{}, "tarnix", std::nullopt},
      {{{"VARDEKO_TARNIX_BIN", ""}, {"VARDEKO_WRENGAL_BIN", "/opt/w/wrengal"}}, "/opt/w/wrengal", std::nullopt},
      {{{"VARDEKO_TARNIX_BIN", " t "}, {"VARDEKO_WRENGAL_BIN", "/w"}}, " t ", std::nullopt},
      {{{"VARDEKO_TARNIX_NODE", "   "}, {"VARDEKO_WRENGAL_NODE", "node-w"}}, "tarnix", std::nullopt},
      {{{"VARDEKO_TARNIX_NODE", " node-t \n"}}, "tarnix", "node-t"},
      {{{"VARDEKO_TARNIX_NODE", ""}, {"VARDEKO_WRENGAL_NODE", " node-w"}}, "tarnix", "node-w"},
  };
  for (const auto& c : cases) {
    Mcp m(c.env);
    EXPECT_EQ(TARNIX_BIN(), c.bin);
    EXPECT_EQ(TARNIX_NODE(), c.node);
  }
  EXPECT_EQ(TARNIX_MCP_ALLOW_RULE, "mcp__tarnix");
}

TEST(TarnixMcp, EmptyStateSettingWritesIntoTheWorkingFolder) {
  TempDir tmp{"mcp-cwd"};
  LoadContext c;
  c.home = tmp.path();
  c.env["VARDEKO_STATE_DIR"] = "";
  ScopedLoadContext load(std::move(c));
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  std::string path;
  EXPECT_NO_THROW(path = tarnix_mcp_config_path("abc"));
  fs::current_path(before);
  const std::string name = "tarnix-mcp-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json";
  EXPECT_EQ(path, name);
  ASSERT_TRUE(fs::exists(tmp / name));
  EXPECT_NE(platform::files::read_file(tmp / name).find("\"TARNIX_NODE\": \"abc\""), std::string::npos);
}

TEST(TarnixMcp, WritesTheNodesFileOnceWithItsExactBytes) {
  Mcp m;
  std::string path = tarnix_mcp_config_path("abc");
  EXPECT_EQ(path, (m.state / "tarnix-mcp-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json")
                      .string())
      << "the missing state folder is created";
  const std::string expected =
      "{\n"
      "  \"mcpServers\": {\n"
      "    \"tarnix\": {\n"
      "      \"command\": \"tarnix\",\n"
      "      \"args\": [\n"
      "        \"mcp\"\n"
      "      ],\n"
      "      \"env\": {\n"
      "        \"TARNIX_NODE\": \"abc\"\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(platform::files::read_file(path), expected);
  EXPECT_EQ(mode_of(path), 0600u);

  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(path, old_time);
  EXPECT_EQ(tarnix_mcp_config_path("abc"), path);
  EXPECT_EQ(fs::last_write_time(path), old_time) << "equal content is not rewritten";

  std::string other = tarnix_mcp_config_path("node-1");
  EXPECT_EQ(fs::path(other).filename(),
            "tarnix-mcp-35971be6e9bb024a895582fe0e42e04848a86da550aaef0fccbfba86f99f617d.json");
  EXPECT_NE(other, path);
}

TEST(TarnixMcp, NonAsciiNodeIdIsHashedFromUtf8AndEscaped) {
  Mcp m(platform::env::Environment{{"VARDEKO_TARNIX_BIN", "/opt/t\xC3\xA9/tarnix"}});
  std::string path = tarnix_mcp_config_path("n\xC5\x93ud-\xE6\x97\xA5");
  EXPECT_EQ(fs::path(path).filename(),
            "tarnix-mcp-a6c9fdd1f8412e28b9c9b38cb6d423de8eba21ccf1197b48d44598bfbb2d8862.json");
  std::string text = platform::files::read_file(path);
  EXPECT_NE(text.find("\"TARNIX_NODE\": \"n\\u0153ud-\\u65e5\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"command\": \"/opt/t\\u00e9/tarnix\""), std::string::npos) << text;
}

TEST(TarnixMcp, ModeIsSetOnlyWhenTheFileIsWritten) {
  Mcp m;
  std::string path = tarnix_mcp_config_path("n");
  const std::string expected = platform::files::read_file(path);
  ::chmod(path.c_str(), 0644);
  tarnix_mcp_config_path("n");
  EXPECT_EQ(mode_of(path), 0644u) << "equal content: the looser mode stays";

  write_file(path, "{\"edited\": true}\n");
  tarnix_mcp_config_path("n");
  EXPECT_EQ(platform::files::read_file(path), expected);
  EXPECT_EQ(mode_of(path), 0600u);

  write_file(path, "\xFF\xFE");
  tarnix_mcp_config_path("n");
  EXPECT_EQ(platform::files::read_file(path), expected) << "damaged bytes are replaced";
}

TEST(TarnixMcp, CommandChangeRewritesTheFile) {
  Mcp m;
  std::string first = tarnix_mcp_config_path("n");
  ScopedLoadContext changed(m.context({{"VARDEKO_TARNIX_BIN", "/new/tarnix"}}));
  EXPECT_EQ(tarnix_mcp_config_path("n"), first);
  EXPECT_NE(platform::files::read_file(first).find("\"command\": \"/new/tarnix\""), std::string::npos);
}

TEST(TarnixMcp, ConcurrentCallersAllSeeOneWholeFile) {
  Mcp m;
  std::vector<std::thread> threads;
  std::vector<std::string> paths(8);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    threads.emplace_back([&, i] { paths[i] = tarnix_mcp_config_path("shared-node"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& p : paths) EXPECT_EQ(p, paths[0]);
  EXPECT_EQ(platform::files::read_file(paths[0]), _tarnix_mcp_config_text("shared-node"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(m.state)) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary files are left behind";
}

TEST(TarnixMcp, WriteFailuresReachTheCallerAndReleaseTheLock) {
  {
    TempDir tmp("mcp-blocked");
    write_file(tmp / "file", "x");
    LoadContext c;
    c.home = tmp.path();
    c.env = {{"VARDEKO_STATE_DIR", (tmp / "file" / "state").string()}};
    ScopedLoadContext load(c);
    EXPECT_THROW(tarnix_mcp_config_path("n"), platform::files::FileError);
  }
  Mcp m;
  std::string path = tarnix_mcp_config_path("n");
  fs::remove(path);
  fs::create_directories(fs::path(path) / "in-the-way");  // a folder where the file goes
  EXPECT_THROW(tarnix_mcp_config_path("n"), platform::files::FileError);
  ASSERT_TRUE(TARNIX_MCP_LOCK().try_lock()) << "the lock is released on the way out";
  TARNIX_MCP_LOCK().unlock();
}

}  // namespace
}  // namespace vardeko::config
