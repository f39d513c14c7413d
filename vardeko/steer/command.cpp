#include "vardeko/steer/command.hpp"

#include <CLI/CLI.hpp>

#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "vardeko/steer/queue.hpp"

namespace vardeko::steer {
namespace {

using nlohmann::json;

// Missing, null, false, 0, "", [] and {} name no event.
bool names_nothing(const json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number()) return value.get<double>() == 0.0;
  if (value.is_string() || value.is_array() || value.is_object()) return value.empty();
  return false;
}

std::string text_form(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return "True";
  if (value.is_number_float()) return platform::json::format_double(value.get<double>());
  return value.dump();
}

}  // namespace

std::string _hook_event_name(std::string_view input) {
  json doc = json::parse(input.empty() ? std::string_view("{}") : input, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return "";
  auto it = doc.find("hook_event_name");
  if (it == doc.end() || names_nothing(*it)) return "";
  return text_form(*it);
}

void steer_drain_hook(const std::string& queue, const std::string& channel, std::istream& in, std::ostream& out) {
  std::string input;
  try {
    input.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    input.clear();
  }
  const std::string event = _hook_event_name(input);
  std::vector<std::string> messages = drain(queue);
  if (messages.empty()) return;
  out << (event == "Stop" ? stop_json(messages, channel) : hook_json(messages, channel)) << std::flush;
}

void add_commands(CLI::App& root) {
  CLI::App* group = root.add_subcommand("steer");
  CLI::App* hook = group->add_subcommand("drain-hook");
  auto queue = std::make_shared<std::string>();
  auto channel = std::make_shared<std::string>("telegram");
  hook->add_option("--queue", *queue, std::string(QUEUE_OPTION_HELP))->required();
  hook->add_option("--channel", *channel)->group("");
  hook->callback([queue, channel] { steer_drain_hook(*queue, *channel, std::cin, std::cout); });
}

}  // namespace vardeko::steer
