// Matching node names typed after /node: quotes, spaces, case folding,
// unique prefixes and the apex handle.
#include <gtest/gtest.h>

#include "testing/support.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/nodes/nodes.hpp"

namespace vardeko::nodes {
namespace {

const std::string WARN = "\xE2\x9A\xA0\xEF\xB8\x8F ";
const std::string USAGE = "Usage: /node <name> \xE2\x80\x94 `/node list` lists the names.";

Registry registry_of(std::initializer_list<const char*> ids) {
  Registry registry{.configured = true};
  for (const char* id : ids) registry.nodes.emplace_back(id, Node{.id = id});
  return registry;
}

std::string no_node(const std::string& name) {
  return WARN + "No node '" + name + "'. `/node list` lists the names you can use.";
}

std::string several(const std::string& name, const std::string& ids) {
  return WARN + "'" + name + "' matches several nodes: " + ids + ". Type one of them in full.";
}

// The id found, or "<message>" when none was.
std::string outcome(const Match& match) {
  if (match.node) {
    EXPECT_EQ(match.message, "");
    return match.node->id;
  }
  EXPECT_EQ(match.note, "");
  return "<" + match.message + ">";
}

TEST(NodeNames, FindTable) {
  const std::string straße = "stra\xC3\x9F" "e";
  Registry registry = registry_of({"docs", "web", "webapp", "my project", "Docs2", "\xE2\x80\x9Cquoted\xE2\x80\x9D",
                                   straße.c_str(), "it's", "list", "\xC3\x89t\xC3\xA9"});
  const std::pair<std::string, std::string> cases[] = {
      {"docs", "docs"},
      {"  'DOCS'  ", "docs"},
      {"\"docs\"", "docs"},
      {"\t' docs '\n", "docs"},
      {"web", "web"},
      {"WEB", "web"},
      {"weba", "webapp"},
      {"we", "<" + several("we", "web, webapp") + ">"},
      {"my    project", "my project"},
      {"'my \t project'", "my project"},
      {"my", "my project"},
      {"myproject", "<" + no_node("myproject") + ">"},
      {"\xE2\x80\x9C" "docs\xE2\x80\x9D", "<" + no_node("\xE2\x80\x9C" "docs\xE2\x80\x9D") + ">"},
      {"\xE2\x80\x9Cquoted\xE2\x80\x9D", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
      {"STRASSE", straße},
      {"Stras", straße},
      {"it's", "it's"},
      {"'it's'", "it's"},
      {"list", "list"},
      {"\xC3\xA9T\xC3\x89", "\xC3\x89t\xC3\xA9"},
      {"D", "<" + several("D", "docs, Docs2") + ">"},
      {"'\"  \"'", "<" + USAGE + ">"},
      {"", "<" + USAGE + ">"},
      {"  \xE3\x80\x80 ", "<" + USAGE + ">"},
      {"zzz", "<" + no_node("zzz") + ">"},
      {"'Zz Z'", "<" + no_node("Zz Z") + ">"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(find(text, registry)), expected) << text;
}

TEST(NodeNames, RegistryOrderBreaksTies) {
  Registry registry = registry_of({"docs-b", "Docs", "docs", "docs-a"});
  Match exact = find("DOCS", registry);
  ASSERT_TRUE(exact.node);
  EXPECT_EQ(exact.node->id, "Docs");
  // Sorted by folded id; equal folded ids keep registry order.
  EXPECT_EQ(find("do", registry).message, several("do", "Docs, docs, docs-a, docs-b"));

  EXPECT_EQ(find("anything", Registry{}).message, no_node("anything"));
  EXPECT_EQ(find("", Registry{}).message, USAGE);
}

TEST(NodeNames, ApexHandle) {
  Registry registry = registry_of({"Apex", "root", "other"});
  const std::string note =
      "\xE2\x84\xB9\xEF\xB8\x8F 'apex' is the reserved handle for the top-level project, so it resolved to 'root'. "
      "Your node named 'Apex' is shadowed by it \xE2\x80\x94 reach that one by a shorter unique prefix "
      "(/node ape) or rename it.";
  for (std::string typed : {"apex", "APEX", " 'Apex' "}) {
    Match match = find(typed, registry, {.apex_id = "root"});
    ASSERT_TRUE(match.node) << typed;
    EXPECT_EQ(match.node->id, "root");
    EXPECT_EQ(match.message, "");
    EXPECT_EQ(match.note, note);
  }
  Match prefix = find("ape", registry, {.apex_id = "root"});
  ASSERT_TRUE(prefix.node);
  EXPECT_EQ(prefix.node->id, "Apex");
  EXPECT_EQ(prefix.note, "");

  // The apex node itself folds to the handle: no note.
  Registry own = registry_of({"APEX", "b"});
  Match self = find("apex", own, {.apex_id = "APEX"});
  ASSERT_TRUE(self.node);
  EXPECT_EQ(self.node->id, "APEX");
  EXPECT_EQ(self.note, "");

  // An apex id missing from the registry searched finds nothing, even a
  // node named apex; the message names the handle in lower case.
  Registry narrowed = registry_of({"apex", "b"});
  EXPECT_EQ(find("APEX", narrowed, {.apex_id = "root"}), (Match{.node = std::nullopt, .message = no_node("apex")}));
  EXPECT_EQ(_match_apex(narrowed, "Root").message, no_node("apex"));

  // Without an apex id the word is an ordinary name.
  EXPECT_EQ(outcome(find("apex", narrowed)), "apex");
  EXPECT_EQ(outcome(find("apex", registry_of({"apexes"}))), "apexes");
  EXPECT_EQ(outcome(find("apex", registry_of({"b"}))), "<" + no_node("apex") + ">");
}

TEST(NodeNames, StandaloneText) {
  testing_support::TempDir tmp{"nodes-standalone"};
  config::ScopedLoadContext load{[&] {
    config::LoadContext c;
    c.env = {{"VARDEKO_STATE_DIR", (tmp / "state").string()}, {"VARDEKO_WORKING_DIR", "/Users/me/work"}};
    return c;
  }()};
  const std::string head =
      "**Nodes**\n\nNo named project list on this Mac, so every message runs in the one working directory I was "
      "configured with";
  const std::string tail =
      ".\n\nSit in a folder with `/node ~/path/` \xE2\x80\x94 a trailing slash is added if you skip it. "
      "`/node home` returns to that working directory.";
  EXPECT_EQ(standalone_text(), head + tail);
  EXPECT_EQ(standalone_text({.show_path = true}), head + " (/Users/me/work)" + tail);
}

}  // namespace
}  // namespace vardeko::nodes
