#include "vardeko/credential_upgrade_service.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::credential_upgrade_service {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

class UpgradeDrain : public ::testing::Test {
 protected:
  testing_support::StateFolder folder{"upgrade"};

  UpgradeDrain() { fs::create_directories(folder.state); }

  Json record(const std::string& phase = "draining") const {
    return Json{{"version", 1},
                {"uid", static_cast<long long>(::getuid())},
                {"state_dir", fs::canonical(folder.state).string()},
                {"phase", phase},
                {"candidate_path", "/opt/vardeko/candidate"},
                {"candidate_digest", std::string(64, 'a')},
                {"drain_nonce", "0123456789abcdef0123456789abcdef"},
                {"paused_profiles", Json::array({"default", "work"})}};
  }
  void put(const Json& value, mode_t mode = 0600) const {
    _private_write(_path(), platform::json::dumps(value));
    ::chmod(_path().c_str(), mode);
  }
  fs::path receipt(const std::string& profile) const { return _drain_receipt_path(profile); }
};

TEST_F(UpgradeDrain, AProfileOfTheDrainWritesItsReceipt) {
  state::write_offset(41, "default");
  put(record());
  acknowledge_drain("default");
  EXPECT_EQ(folder.read(receipt("default")),
            "{\"nonce\": \"0123456789abcdef0123456789abcdef\", \"pid\": " + std::to_string(::getpid()) +
                ", \"offset\": 41}");
  struct stat info {};
  ASSERT_EQ(::stat(receipt("default").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  acknowledge_drain("work");
  EXPECT_NE(folder.read(receipt("work")).find("\"offset\": null"), std::string::npos);
}

TEST_F(UpgradeDrain, NothingIsWrittenOutsideADrainOfThatProfile) {
  acknowledge_drain("default");  // no record at all
  put(record("preparing"));
  acknowledge_drain("default");
  put(record());
  acknowledge_drain("other");
  EXPECT_FALSE(fs::exists(receipt("default")));
  EXPECT_FALSE(fs::exists(receipt("other")));
  for (const auto& entry : fs::directory_iterator(folder.state)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(UpgradeDrain, ARecordThatIsNotThisUsersPrivateBoundFileIsRefused) {
  put(record(), 0644);
  EXPECT_THROW(acknowledge_drain("default"), ValueError);
  try {
    _read();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid upgrade service file");
  }
  Json moved = record();
  moved["state_dir"] = "/somewhere/else";
  put(moved);
  try {
    _read();
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid upgrade service binding");
  }
  Json verified = record();
  verified["runtime_activation"] = "verified";
  put(verified);
  try {
    _read();
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Invalid runtime activation");
  }
  EXPECT_FALSE(fs::exists(receipt("default")));
}

}  // namespace
}  // namespace vardeko::credential_upgrade_service
