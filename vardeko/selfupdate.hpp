#pragma once
// Bringing the installed bridge runtime to the update channel's latest version.
#include <string>

namespace vardeko::selfupdate {

struct SelfUpdateResult {
  bool ok = false;
  std::string message{};  // for people; one or more lines
  std::string old_version{};
  std::string new_version{};
};

struct RunOptions {
  bool check = false;  // only report whether an update is available
  bool force = false;  // reinstall the current version
};

// Failures the update recognizes come back as ok false with the reason as
// the message; nothing of those is thrown.
SelfUpdateResult run(const RunOptions& options = {});

}  // namespace vardeko::selfupdate
