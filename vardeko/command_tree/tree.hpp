#pragma once
// The bridge's command tree under the root: every group and command with its
// arguments and options, declared in one fixed order. What each command does
// is its handler's business (see declare.hpp); help lists a group's commands
// sorted by name whatever that order.
namespace CLI {
class App;
}

namespace vardeko::command_tree {

// Everything up to and including `inbox`, in declaration order: the
// ready-made groups attached first (imessage, bot-users, bot-settings,
// bot-api, agent-run), then inspect-video, voice, steer, profile, then the
// persona and skill groups, then lane, ack, decisions, qim, passcode, config,
// then auth, send, delivery, access, group and inbox.
void declare_tree(CLI::App& root);

// The pieces of declare_tree, each in its own order.
void attach_first_groups(CLI::App& root);
void declare_first_groups(CLI::App& root);
void declare_addon_groups(CLI::App& root);
void declare_settings_groups(CLI::App& root);
void declare_admin_groups(CLI::App& root);

// The ready-made groups attached after the root's own commands: credentials,
// then speech, the last step of building the tree.
void attach_last_groups(CLI::App& root);

}  // namespace vardeko::command_tree
