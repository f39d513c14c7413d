#pragma once
// What the bot profile tests share: a private state folder installed as the
// bridge's, short ways to put profiles.json in place and read it back, vault
// references for managed profiles, and the cause nested in an error.
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/state_folder.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::profiles::testing_profiles {

using Json = nlohmann::ordered_json;

class ProfilesFixture {
 protected:
  testing_support::StateFolder folder{"profiles"};
  std::filesystem::path state = folder.state;

  std::filesystem::path file() const { return folder / "profiles.json"; }
  void put(const std::string& text) const { testing_support::write_file(file(), text); }
  void put_json(const Json& document) const { put(document.dump()); }
  std::string bytes() const { return folder.read(file()); }
  Json stored() const { return Json::parse(bytes()); }

  // Files in the state folder left by an unfinished write.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(state)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(state)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".profiles-")) names.push_back(name);
    }
    return names;
  }
};

// The value with its members in key order, for comparisons that must not
// depend on the order in which a writer put them.
inline nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

// A layout-2 file with these entries.
inline Json registry2(const Json& entries) {
  return Json{{"schema_version", 2}, {"version", 2}, {"profiles", entries}};
}

// A managed entry: credential id, reference, its owned revisions and the
// vault context that layout 2 requires.
struct Credential {
  std::string id = bot_credentials::new_credential_id();
  Json reference = bot_credentials::new_reference(id);
};

inline Json managed_entry(const Credential& credential, long long bot_id) {
  return Json{{"label", "Managed"},
              {"bot_id", bot_id},
              {"enabled", true},
              {"credential_id", credential.id},
              {"credential", credential.reference},
              {"owned_revisions", Json::array({credential.reference})},
              {"credential_context", "vault-1"},
              {"credential_operation", nullptr},
              {"activation_state", "active"}};
}

// The message of the error nested in `error`, or "<none>".
inline std::string nested_message(const std::exception& error) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    return cause.what();
  }
  return "<none>";
}

// Runs `f`, expecting a ProfileError, and gives its nested cause's message.
template <typename F>
std::string cause_of(F&& f) {
  try {
    f();
  } catch (const ProfileError& error) {
    return nested_message(error);
  }
  return "<no ProfileError>";
}

}  // namespace vardeko::profiles::testing_profiles
