#pragma once
// A stand-in `systemctl` first on PATH for the life of the object. It records
// every call and keeps the unit's state in a marker file: `enable --now`
// activates it, `disable --now` deactivates it and `is-active` answers from
// the marker. A test makes a verb fail with fail(verb, error output).
#include <filesystem>
#include <string>
#include <vector>

#include "testing/support.hpp"

namespace vardeko::daemon_install::testing {

class SystemctlStandIn {
 public:
  SystemctlStandIn() {
    bin.add_script("systemctl",
                   "dir='" + tmp.path().string() +
                       "'\n"
                       "verb=\"$2\"\n"
                       "if [ -f \"$dir/fail-$verb\" ]; then cat \"$dir/fail-$verb\" >&2; exit 1; fi\n"
                       "case \"$verb\" in\n"
                       "  is-active) [ -f \"$dir/active\" ] ;;\n"
                       "  enable) touch \"$dir/active\" ;;\n"
                       "  disable) rm -f \"$dir/active\" ;;\n"
                       "  *) exit 0 ;;\n"
                       "esac\n");
    env.prepend_path(bin.folder());
  }

  void set_active(bool active) const {
    if (active) {
      testing_support::write_file(tmp / "active", "");
    } else {
      std::filesystem::remove(tmp / "active");
    }
  }
  bool active() const { return std::filesystem::exists(tmp / "active"); }
  void fail(const std::string& verb, const std::string& error_output) const {
    testing_support::write_file(tmp / ("fail-" + verb), error_output);
  }
  // The argument lists of every call, in order.
  std::vector<std::vector<std::string>> commands() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : bin.calls("systemctl")) out.push_back(call.args);
    return out;
  }

  testing_support::TempDir tmp{"systemctl"};
  testing_support::StandInBin bin{tmp / "bin"};
  testing_support::ScopedEnv env;
};

}  // namespace vardeko::daemon_install::testing
