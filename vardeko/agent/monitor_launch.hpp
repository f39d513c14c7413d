#pragma once
// The monitored-run binding of the current turn, handed to an agent child so
// that the runs it starts report to the bridge's monitor.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace CLI {
class App;
}

namespace vardeko::agent_monitor_launch {

// Empty when no monitored-run binding is active on this thread; otherwise
// the one entry VARDEKO_AGENT_CONTROL with the binding as JSON.
std::map<std::string, std::string> environment();

// Makes `binding` the active binding of this thread while the object lives.
class ScopedBinding {
 public:
  explicit ScopedBinding(const nlohmann::ordered_json& binding);
  ~ScopedBinding();
  ScopedBinding(const ScopedBinding&) = delete;
  ScopedBinding& operator=(const ScopedBinding&) = delete;

 private:
  std::optional<std::string> previous_;
};

// Declares the "agent-run" command group on the command-line root. This build does
// not contain its commands: the group is there under its name, and naming it
// fails with "... is not available in this build.".
void register_cli(CLI::App& root);

}  // namespace vardeko::agent_monitor_launch
