#pragma once
// What the access registry's tests share: a private state folder installed
// as the bridge's, no desktop home unless a test names one, and short ways to
// put an access file in place and read it back.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "testing/state_folder.hpp"
#include "testing/support.hpp"
#include "testing/tarnix_stand_in.hpp"
#include "vardeko/config/core.hpp"

namespace vardeko::access::testing_access {

class AccessFixture {
 protected:
  testing_support::StateFolder folder{
      "access", {{"VARDEKO_TARNIX_BIN", testing_support::tarnix_stand_in_program().string()}}};
  const testing_support::TempDir& tmp = folder.tmp;
  std::filesystem::path state = folder.state;
  testing_support::ScopedEnv env;
  // The desktop tool the node registry runs, when a test names a home.
  testing_support::TarnixStandIn tool{tmp / "tool"};

  AccessFixture() {
    env.unset("VARDEKO_TARNIX_HOME").unset("VARDEKO_WRENGAL_HOME").unset("TARNIX_HOME");
    env.set("TARNIX_STANDIN", tool.folder().string());
  }

  std::filesystem::path telegram_file() const { return state / "access.json"; }
  void put(const std::string& text, const std::filesystem::path& path) const {
    testing_support::write_file(path, text);
  }
  void put(const std::string& text) const { put(text, telegram_file()); }
  std::string bytes(const std::filesystem::path& path) const { return platform::files::read_file(path); }
  std::string bytes() const { return bytes(telegram_file()); }
  // A folder that exists, to stand as the desktop home.
  std::filesystem::path make_home(const std::string& name) const {
    std::filesystem::path home = tmp / name;
    std::filesystem::create_directories(home);
    return std::filesystem::canonical(home);
  }
};

}  // namespace vardeko::access::testing_access
