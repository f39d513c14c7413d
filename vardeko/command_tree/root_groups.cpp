// The root's first own entries: the hidden inspect-video command and the
// voice, steer and profile groups.
#include <CLI/CLI.hpp>

#include "vardeko/command_tree/declare.hpp"
#include "vardeko/command_tree/tree.hpp"
#include "vardeko/steer/command.hpp"

namespace vardeko::command_tree {
namespace {

const std::vector<std::string> ON_OFF = {"on", "off"};

void declare_voice(CLI::App& root) {
  CLI::App* voice = group(root, {.name = "voice", .handler = "voice_group", .description = "Local voice transcription."});
  command(*voice, {.name = "setup", .handler = "voice_setup_command", .description = "Set up local voice transcription."},
          {text_option("model", "--model", "Pinned whisper.cpp model (defaults to turbo on first setup)."),
           text_option("command_json", "--command", "Custom backend as a JSON argv with one {wav} placeholder."),
           flag("yes", "--yes",
                "Allow installation of missing local voice tools (pinned downloads on Intel Macs).")});
  command(*voice, {.name = "status", .handler = "voice_status_command", .description = "Show the voice setup."},
          {flag("as_json", "--json", "Print status as JSON for installers.")});
  command(*voice, {.name = "echo", .handler = "voice_echo_command", .description = "Echo transcripts back to the chat."},
          {Param{.dest = "mode", .kind = Kind::choice, .required = true, .choices = ON_OFF}});
  command(*voice, {.name = "keep", .handler = "voice_keep_command", .description = "Keep received voice notes."},
          {Param{.dest = "mode", .kind = Kind::choice, .required = true, .choices = ON_OFF}});
  command(*voice, {.name = "off", .handler = "voice_off_command", .description = "Turn voice transcription off."});
  command(*voice, {.name = "test", .handler = "voice_test_command", .description = "Transcribe one audio file."},
          {argument("path", Kind::path)});
}

void declare_profile(CLI::App& root) {
  CLI::App* profile = group(root, {.name = "profile", .handler = "profile_cmd", .description = "Bot profiles."});
  command(*profile, {.name = "list", .handler = "profile_list", .description = "List bot profiles."});
  command(*profile, {.name = "add", .handler = "profile_add", .description = "Add a bot profile."},
          {argument("slug"), text_option("label", "--label", "Human label for this bot profile.", std::string()),
           Param{.dest = "grant_owner",
                 .option = "--grant-owner/--no-grant-owner",
                 .kind = Kind::flag,
                 .fallback = true,
                 .show_default = true,
                 .help = "Grant the current Keychain owner wildcard access on this profile."}});
  command(*profile, {.name = "set-token", .handler = "profile_set_token", .description = "Save a profile's bot token."},
          {argument("slug"), text_option("label", "--label", "Update the profile label while rotating the token.")});
  command(*profile, {.name = "enable", .handler = "profile_enable", .description = "Enable a bot profile."},
          {argument("slug")});
  command(*profile, {.name = "disable", .handler = "profile_disable", .description = "Disable a bot profile."},
          {argument("slug")});
  command(*profile, {.name = "rm", .handler = "profile_rm", .description = "Remove a bot profile."},
          {argument("slug"), flag("delete_token", "--delete-token", "Also delete this profile's Keychain token."),
           flag("yes", "--yes", "Confirm token deletion when --delete-token is used.")});
  command(*profile, {.name = "status", .handler = "profile_status", .description = "Show a bot profile."},
          {optional_argument("slug")});
}

}  // namespace

void declare_first_groups(CLI::App& root) {
  command(root,
          {.name = "inspect-video", .handler = "inspect_video_command", .description = "Extract frames of a video.",
           .hidden = true},
          {argument("path", Kind::path)});
  declare_voice(root);
  steer::add_commands(root);
  for (CLI::App* steer : root.get_subcommands([](const CLI::App* sub) { return sub->get_name() == "steer"; })) {
    steer->description("Steering hooks of running agents.");
    help_last(*steer);
  }
  declare_profile(root);
}

}  // namespace vardeko::command_tree
