// A node's description and heartbeat from its node.yml.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/support.hpp"
#include "vardeko/nodes/nodes.hpp"

namespace vardeko::nodes {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

const std::string ELLIPSIS = "\xE2\x80\xA6";

TEST(NodeDescriptor, ScanTable) {
  struct Case {
    const char* label;
    std::string text;
    Descriptor expected;
  };
  const Case cases[] = {
      {"nothing", "", {"", std::nullopt}},
      {"plain", "description: A site\nheartbeat: true\n", {"A site", true}},
      {"quotes", "description: \"'A  site'\"\n", {"A  site", std::nullopt}},
      {"quoted spaces kept", "description: \" x \"", {" x ", std::nullopt}},
      {"indented, capital, space before colon",
       "root:\n  description: nested\nDescription: cap\ndescription : spaced\n", {"", std::nullopt}},
      {"block indicator", "description: >\n  folded text\n", {">", std::nullopt}},
      {"comment stays", "# description: no\ndescription: yes # really\n", {"yes # really", std::nullopt}},
      {"escapes stay", "description: 'it''s'\n", {"it''s", std::nullopt}},
      {"byte-order mark", "\xEF\xBB\xBF" "description: hidden\n", {"", std::nullopt}},
      {"last wins, even empty", "description: one\ndescription:\n", {"", std::nullopt}},
      {"colon in value", "description: a: b\n", {"a: b", std::nullopt}},
      {"other line breaks", "x\x0b" "description: vt\x0c" "heartbeat: off\xE2\x80\xA8", {"vt", true}},
      {"nested heartbeat", "heartbeat:\n\n   \n  every: 5m\n", {"", true}},
      {"nested by tab", "heartbeat:   \n\tevery: 5m\n", {"", true}},
      {"empty heartbeat before column 0", "heartbeat:\n\nname: x\n", {"", false}},
      {"empty heartbeat at the end", "heartbeat:", {"", false}},
      {"empty quoted heartbeat", "heartbeat: ''\n  x: 1\n", {"", true}},
      {"False", "heartbeat: False\n  every: 5m\n", {"", false}},
      {"NULL", "heartbeat: NULL\n", {"", false}},
      {"tilde", "heartbeat: ~\n", {"", false}},
      {"empty list", "heartbeat: []\n", {"", false}},
      {"empty mapping", "heartbeat: {}\n", {"", false}},
      {"quoted false", "heartbeat: \"false\"\n", {"", false}},
      {"off", "heartbeat: off\n", {"", true}},
      {"no", "heartbeat: no\n", {"", true}},
      {"zero", "heartbeat: 0\n", {"", true}},
      {"last heartbeat wins", "heartbeat: true\nheartbeat: false\n", {"", false}},
      {"indented heartbeat ignored", "  heartbeat: true\n", {"", std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(_scan_descriptor(c.text), c.expected) << c.label;
}

TEST(NodeDescriptor, Truncate) {
  std::string s150(150, 'a');
  EXPECT_EQ(truncate_description(s150), s150);
  EXPECT_EQ(truncate_description(s150 + "b"), std::string(149, 'a') + ELLIPSIS);
  std::string spaced = std::string(148, 'a') + " bb";  // the 149th code point is a space
  EXPECT_EQ(truncate_description(spaced), std::string(148, 'a') + ELLIPSIS);
  // Code points, not bytes.
  std::string accents;
  for (int i = 0; i < 151; ++i) accents += "\xC3\xA9";
  std::string cut;
  for (int i = 0; i < 149; ++i) cut += "\xC3\xA9";
  EXPECT_EQ(truncate_description(accents), cut + ELLIPSIS);
  EXPECT_EQ(truncate_description("  a \t\n b  "), "a b");
  EXPECT_EQ(truncate_description("abcdef", 4), "abc" + ELLIPSIS);
  EXPECT_EQ(truncate_description("ab", 1), ELLIPSIS);
  EXPECT_EQ(truncate_description("ab", 0), ELLIPSIS);
  EXPECT_EQ(truncate_description("ab", -3), ELLIPSIS);
  EXPECT_EQ(truncate_description("a", 1), "a");
  EXPECT_EQ(truncate_description("", 0), "");
  EXPECT_EQ(truncate_description("", -1), "");
  EXPECT_EQ(truncate_description("   ", 1), "");
}

TEST(NodeDescriptor, FileLookup) {
  TempDir tmp{"nodes-descriptor"};
  fs::path node = tmp / "node";
  EXPECT_EQ(node_descriptor(std::nullopt), (Descriptor{"", std::nullopt}));
  EXPECT_EQ(node_descriptor(""), (Descriptor{"", std::nullopt}));
  EXPECT_EQ(node_descriptor(node.string()), (Descriptor{"", std::nullopt}));

  write_file(node / ".wrengal/node.yml", "description: older\r\nheartbeat: yes\r\n");
  EXPECT_EQ(node_descriptor(node.string()), (Descriptor{"older", true}));
  EXPECT_EQ(_descriptor_path(node.string()), (node / ".wrengal/node.yml").string());

  write_file(node / ".tarnix/node.yml", "description:   A\t\tlong   one\rheartbeat:\r\r  x: 1\r");
  EXPECT_EQ(node_descriptor(node.string()), (Descriptor{"A long one", true}));
  EXPECT_EQ(node_descriptor(node.string() + "/"), (Descriptor{"A long one", true}));

  std::string long_text(200, 'x');
  write_file(node / ".tarnix/node.yml", "description: " + long_text + "\n");
  EXPECT_EQ(node_descriptor(node.string()).first, std::string(149, 'x') + ELLIPSIS);

  // A folder in the place of the file is passed over.
  fs::remove(node / ".tarnix/node.yml");
  fs::create_directories(node / ".tarnix/node.yml");
  EXPECT_EQ(node_descriptor(node.string()), (Descriptor{"older", true}));

  // A link to a file counts as the file.
  fs::path other = tmp / "other";
  write_file(tmp / "shared.yml", "description: linked\n");
  fs::create_directories(other / ".tarnix");
  fs::create_symlink(tmp / "shared.yml", other / ".tarnix/node.yml");
  EXPECT_EQ(node_descriptor(other.string()), (Descriptor{"linked", std::nullopt}));
}

TEST(NodeDescriptor, UnreadableFiles) {
  TempDir tmp{"nodes-descriptor"};
  fs::path node = tmp / "node";
  write_file(node / ".tarnix/node.yml", "description: caf\xFF\nheartbeat: true\n");
  EXPECT_EQ(node_descriptor(node.string()), (Descriptor{"", std::nullopt}));

  if (::geteuid() != 0) {  // root reads files whatever their mode
    write_file(node / ".tarnix/node.yml", "description: secret\n");
    ::chmod((node / ".tarnix/node.yml").c_str(), 0);
    EXPECT_EQ(node_descriptor(node.string()), (Descriptor{"", std::nullopt}));
  }
}

}  // namespace
}  // namespace vardeko::nodes
