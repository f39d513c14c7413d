// The agent-side settings and the passcode from the terminal: the lane, ack,
// qim, passcode and config groups and the decisions pass-through.
#include <CLI/CLI.hpp>

#include "vardeko/command_tree/declare.hpp"
#include "vardeko/command_tree/tree.hpp"
#include "vardeko/config/turns.hpp"

namespace vardeko::command_tree {
namespace {

void declare_lane(CLI::App& root) {
  CLI::App* lane = group(root, {.name = "lane", .handler = "lane_group", .description = "The model lane's credential."});
  command(*lane, {.name = "status", .handler = "lane_status", .description = "Show the model lane's credential."});
  command(*lane, {.name = "use", .handler = "lane_use", .description = "Choose the credential the lane uses."},
          {argument("mode")});
  command(*lane, {.name = "set-key", .handler = "lane_set_key", .description = "Store the key of that credential."});
}

void declare_ack(CLI::App& root) {
  CLI::App* ack = group(root, {.name = "ack", .handler = "ack_group", .description = "The quick acknowledgement."});
  command(*ack, {.name = "set-key", .handler = "ack_set_key", .description = "Store the OpenRouter key."});
  command(*ack, {.name = "set-model", .handler = "ack_set_model", .description = "Save the acknowledgement model."},
          {argument("model")});
  command(*ack, {.name = "set-judge", .handler = "ack_set_judge", .description = "Save the judge model."},
          {argument("model")});
  command(*ack, {.name = "status", .handler = "ack_status", .description = "Show the acknowledgement settings."});
}

void declare_qim(CLI::App& root) {
  CLI::App* qim = group(root, {.name = "qim", .handler = "qim_group", .description = "The effort-routing service key."});
  command(*qim, {.name = "set-key", .handler = "qim_set_key", .description = "Store the service key."});
  command(*qim, {.name = "status", .handler = "qim_status", .description = "Show where the key comes from."});
  command(*qim, {.name = "clear", .handler = "qim_clear", .description = "Remove the stored key."});
}

void declare_passcode(CLI::App& root) {
  CLI::App* passcode = group(root, {.name = "passcode", .handler = "passcode_cmd", .description = "The chat passcode."});
  command(*passcode, {.name = "set", .handler = "passcode_set", .description = "Set a new passcode."});
  command(*passcode, {.name = "status", .handler = "passcode_status", .description = "Show the passcode settings."});
  const Param mode = optional_argument("mode", Kind::choice, words_of(config::VALID_RELOCK_MODES));
  command(*passcode,
          {.name = "relock-on-new", .handler = "passcode_relock_on_new", .description = "Relock on a new conversation."},
          {mode});
  command(*passcode,
          {.name = "relock-on-restart", .handler = "passcode_relock_on_restart", .description = "Relock on restart."},
          {mode});
  command(*passcode,
          {.name = "relock-on-node-switch",
           .handler = "passcode_relock_on_node_switch",
           .description = "Relock on a node switch."},
          {mode});
  command(*passcode,
          {.name = "relock-on-thread-switch",
           .handler = "passcode_relock_on_thread_switch",
           .description = "Relock on a thread switch."},
          {mode});
  command(*passcode, {.name = "clear", .handler = "passcode_clear", .description = "Turn the passcode gate off."},
          {flag("yes", "--yes", "Required to disable the passcode gate.")});
}

void declare_config(CLI::App& root) {
  CLI::App* config = group(root, {.name = "config", .handler = "config_cmd", .description = "The assistant's settings."});
  command(*config, {.name = "set-name", .handler = "config_set_name", .description = "Set the assistant's name."},
          {argument("name")});
  command(*config, {.name = "show", .handler = "config_show", .description = "Show the assistant's settings."});
  command(*config, {.name = "handoff", .handler = "config_handoff", .description = "Show or set the handoff mode."},
          {optional_argument("mode", Kind::choice, words_of(config::VALID_HANDOFF_MODES))});
  command(*config, {.name = "timeout", .handler = "config_timeout", .description = "Show or set the turn timeouts."},
          {text_option("idle", "--idle", "Idle silence limit (900, 15m, 3h)."),
           text_option("max_timeout", "--max", "Absolute turn ceiling (10800, 3h).")});
}

}  // namespace

void declare_settings_groups(CLI::App& root) {
  declare_lane(root);
  declare_ack(root);
  passthrough(root,
              {.name = "decisions", .handler = "decisions_cmd", .description = "The decision registry's commands."},
              "args");
  declare_qim(root);
  declare_passcode(root);
  declare_config(root);
}

}  // namespace vardeko::command_tree
