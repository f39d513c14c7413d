// The journal file: what a strict read refuses and keeps, the durable write,
// and canonical operation ids as keys.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/files.hpp"
#include "vardeko/credential_lifecycle/test_support.hpp"

namespace vardeko::credential_lifecycle {
namespace {

using namespace testing_lifecycle;
using bot_credentials::testing_vault::code_of;

const std::string ID = "a1b2c3d4-e5f6-4789-abcd-ef0123456789";

std::string document(const std::string& key, const json& op, const json& extra = json::object()) {
  json data{{"version", 1}, {"operations", {{key, op}}}, {"retained", json::object()}};
  for (const auto& [k, v] : extra.items()) data[k] = v;
  return data.dump();
}

TEST(JournalRead, StrictRows) {
  const json op{{"operation_id", ID}, {"kind", "add"}, {"phase", "prepared"}, {"profile", "work"}};
  const std::string cid = bot_credentials::new_credential_id();
  json with_ref = op;
  with_ref["credential_id"] = cid;
  with_ref["new_reference"] = bot_credentials::new_reference(cid);
  with_ref["credential_context"] = "user-501";
  struct Case {
    const char* name;
    std::string text;
    bool passes;
  };
  json wrong_operation_id = op;
  wrong_operation_id["operation_id"] = "b1b2c3d4-e5f6-4789-abcd-ef0123456789";
  json unknown_kind = op;
  unknown_kind["kind"] = "rename";
  json no_refs = op;
  no_refs["new_reference"] = nullptr;
  no_refs["old_reference"] = json::object();
  json retained_bad = json{{"profile", "work"}, {"references", json::array({bot_credentials::new_reference(cid)})},
                           {"credential_id", bot_credentials::new_credential_id()}};
  const std::vector<Case> cases = {
      {"not UTF-8", std::string("{\"version\":1,\"x\":\"\xff\"}"), false},
      {"not JSON", "{version", false},
      {"operations missing", R"({"version":1,"retained":{}})", false},
      {"retained a list", R"({"version":1,"operations":{},"retained":[]})", false},
      {"braced key", document("{" + ID + "}", op), false},
      {"key without hyphens", document("a1b2c3d4e5f64789abcdef0123456789", op), false},
      {"operation_id unlike the key", document(ID, wrong_operation_id), false},
      {"unknown kind", document(ID, unknown_kind), false},
      {"an operation that is not an object", document(ID, json::array()), false},
      {"a retained reference of another credential",
       json{{"version", 1}, {"operations", json::object()}, {"retained", {{"r1", retained_bad}}}}.dump(), false},
      {"no migrations and no retirements", document(ID, op), true},
      {"a reference with its id and context", document(ID, with_ref), true},
      {"null references count as none", document(ID, no_refs), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::StateFolder state{"journal"};
    testing_support::write_file(_path(), c.text);
    EXPECT_EQ(code_of([] { _read(); }), c.passes ? "<none>" : "invalid_request");
    EXPECT_EQ(platform::files::read_file(_path()), c.text) << "a read never repairs";
  }
}

TEST(JournalRead, UnknownKeysAndFieldsSurviveARoundTrip) {
  testing_support::StateFolder state{"journal"};
  json op{{"operation_id", ID}, {"kind", "add"}, {"phase", "prepared"}, {"profile", "work"}, {"note", "mine"}};
  testing_support::write_file(
      _path(), document(ID, op, json{{"future", {{"a", 1}}}, {"disconnects", {{"x", {{"anything", true}}}}}}));
  json data = _read();
  _write(data);
  json again = _read();
  EXPECT_EQ(again["future"]["a"], 1);
  EXPECT_EQ(again["operations"][ID]["note"], "mine");
  EXPECT_EQ(again["disconnects"]["x"]["anything"], true);
}

TEST(JournalWrite, EqualDocumentsGiveEqualBytesAndAPrivateFolder) {
  testing_support::StateFolder state{"journal"};
  const auto nested = _path().parent_path() / "deeper" / "journal";
  json a{{"version", 1}, {"operations", json::object()}, {"retained", json::object()}, {"b", 2}, {"a", 1}};
  json b{{"a", 1}, {"b", 2}, {"retained", json::object()}, {"operations", json::object()}, {"version", 1}};
  _durable(nested / "one.json", a);
  _durable(nested / "two.json", b);
  const std::string one = platform::files::read_file(nested / "one.json");
  EXPECT_EQ(one, platform::files::read_file(nested / "two.json"));
  EXPECT_NE(one.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the journal's own folder is private";
  ASSERT_EQ(::stat((nested / "one.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vardeko::credential_lifecycle
