#pragma once
// `vardeko steer drain-hook`: the command the steering hook scripts start.
// It reads the harness's hook input (JSON) on standard input, takes the
// queue, and prints the hook reply for the agent, or nothing when the queue
// held no message.
#include <iosfwd>
#include <string>
#include <string_view>

namespace CLI {
class App;
}

namespace vardeko::steer {

inline constexpr std::string_view QUEUE_OPTION_HELP = "Steer queue file to drain.";

// The hook event named by the input ("hook_event_name" as text); "" when the
// input is empty, not a JSON object, or names none.
std::string _hook_event_name(std::string_view input);

// Runs the command on the given streams: drains `queue` and writes the reply
// (no line break after it). An error of the drain reaches the caller.
void steer_drain_hook(const std::string& queue, const std::string& channel, std::istream& in, std::ostream& out);

// Declares the "steer" group with "drain-hook" on the command-line root.
void add_commands(CLI::App& root);

}  // namespace vardeko::steer
