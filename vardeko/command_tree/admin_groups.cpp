// The owner's administration from the terminal: the auth, delivery, access
// and group groups and the send and inbox commands.
#include <CLI/CLI.hpp>

#include "vardeko/access/records.hpp"
#include "vardeko/command_tree/declare.hpp"
#include "vardeko/command_tree/tree.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::command_tree {
namespace {

using Texts = std::vector<std::string>;
using Numbers = std::vector<long long>;

Param integer_argument(std::string dest) {
  return Param{.dest = std::move(dest), .kind = Kind::integer, .required = true};
}
Param repeated_text(std::string dest, std::string option, std::string help) {
  return Param{.dest = std::move(dest), .option = std::move(option), .repeatable = true, .fallback = Texts{},
               .help = std::move(help)};
}
Param voice_path(std::string dest, std::string option, std::string help) {
  return Param{.dest = std::move(dest), .option = std::move(option), .kind = Kind::path_text, .dir_ok = false,
               .help = std::move(help)};
}
// The bot profile an access or group command works on.
Param profile_option(std::string help = {}) {
  return Param{.dest = "profile_slug",
               .option = "--profile",
               .fallback = std::string(config::DEFAULT_PROFILE),
               .show_default = true,
               .help = std::move(help)};
}
Param group_id(std::string help) {
  return Param{.dest = "chat_id", .option = "--id", .required = true, .help = std::move(help)};
}

void declare_auth(CLI::App& root) {
  CLI::App* auth = group(root, {.name = "auth", .handler = "auth", .description = "The default bot's token and owner."});
  command(*auth, {.name = "set-token", .handler = "auth_set_token", .description = "Save the default bot's token."});
  command(*auth, {.name = "claim", .handler = "auth_claim", .description = "Become the owner by sending /claim."},
          {Param{.dest = "wait",
                 .option = "--wait",
                 .kind = Kind::integer,
                 .fallback = 60LL,
                 .show_default = true,
                 .help = "seconds to wait for your /claim message."}});
  command(*auth, {.name = "set-owner", .handler = "auth_set_owner", .description = "Make a private chat the owner."},
          {integer_argument("chat_id")});
  command(*auth, {.name = "status", .handler = "auth_status", .description = "Show the bot, owner and daemon."});
}

void declare_send(CLI::App& root) {
  command(
      root, {.name = "send", .handler = "send", .description = "Send a message through a bot."},
      {optional_argument("text"),
       repeated_text("file_paths", "--file", "Attach a file (repeatable; sent in order, after the text)."),
       flag("as_document", "--as-document",
            "Send files as documents (byte-exact) \xe2\x80\x94 skip the photo lane entirely."),
       voice_path("voice_file", "--voice-file",
                  "Send one prepared audio file as a native voice note (dry run without --yes)."),
       voice_path("voice_text_file", "--voice-text-file",
                  "Speak an explicit UTF-8 file with the selected named speech provider."),
       voice_path("voice_transcript_file", "--voice-transcript-file",
                  "Supplied UTF-8 transcript for --voice-file; retained as context, not sent as a caption."),
       text_option("voice_provider", "--voice-provider",
                   "Named provider from `vardeko speech providers`; text-to-speech only."),
       text_option("caption", "--caption", "Optional native voice caption; separate from speech text."),
       text_option("operation_id", "--operation-id",
                   "Stable voice item ID. Repeats suppress known sends and refuse uncertain sends."),
       text_option("profile_slug", "--profile",
                   "Bot profile to send through. Default: this turn's bot (VARDEKO_SEND_PROFILE / "
                   "VARDEKO_TURN_PROFILE), then ~/.vardeko/send-profile, else default. Pass --profile to target "
                   "another bot (alerts, if you set one up)."),
       integer_option("user_id", "--user", "Telegram private user id to send to."),
       flag("to_owner", "--owner", "Send to the profile owner when unambiguous."),
       flag("yes", "--yes", "Required to actually send. Without it, this is a dry run.")});
}

void declare_delivery(CLI::App& root) {
  CLI::App* delivery =
      group(root, {.name = "delivery", .handler = "delivery_group", .description = "Deliveries made outside a turn."});
  command(*delivery, {.name = "clear", .handler = "delivery_clear", .description = "Forget remembered deliveries."},
          {flag("clear_all", "--all", "Forget every destination."),
           text_option("profile_slug", "--profile", "Forget this bot profile's destinations."),
           integer_option("user_id", "--user", "With --profile: only this private chat.")});
}

void declare_access(CLI::App& root) {
  CLI::App* access = group(root, {.name = "access", .handler = "access_cmd", .description = "Who may use a bot."});
  command(*access, {.name = "list", .handler = "access_list", .description = "List the people of a bot."},
          {profile_option("Profile whose grants should be shown.")});
  command(*access, {.name = "add-user", .handler = "access_add_user", .description = "Add a person to a bot."},
          {integer_argument("user_id"), text_option("label", "--label", "Human label for this Telegram user.", std::string()),
           Param{.dest = "role",
                 .option = "--role",
                 .kind = Kind::choice,
                 .fallback = std::string("member"),
                 .choices = words_of(access::VALID_ROLES),
                 .show_default = true},
           repeated_text("nodes", "--node", "Allowed node slug; repeatable."),
           repeated_text("threads", "--thread", "Allowed thread slug; repeatable."), profile_option("Profile to grant.")});
  command(*access, {.name = "multi-user", .handler = "access_multi_user", .description = "Telegram members."},
          {optional_argument("mode", Kind::choice, {"on", "off"})});
  command(*access, {.name = "grant", .handler = "access_grant", .description = "Grant a node to a person."},
          {integer_argument("user_id"), argument("node"), repeated_text("threads", "--thread", "Also grant a thread slug."),
           profile_option("Profile to grant.")});
  command(*access, {.name = "revoke", .handler = "access_revoke", .description = "Take a node from a person."},
          {integer_argument("user_id"), argument("node"), profile_option("Profile to revoke from.")});
  command(*access, {.name = "allow-rename", .handler = "access_allow_rename", .description = "Let a person rename the bot."},
          {integer_argument("user_id"), profile_option("Profile this person may rename.")});
  command(*access, {.name = "deny-rename", .handler = "access_deny_rename", .description = "Withdraw the rename right."},
          {integer_argument("user_id"), profile_option("Profile to remove the rename grant from.")});
}

void declare_group(CLI::App& root) {
  const std::string id_help = "Group id. Use --id=-100123.";
  CLI::App* chats = group(root, {.name = "group", .handler = "group_cmd", .description = "Group chats a bot serves."});
  command(*chats, {.name = "add", .handler = "group_add", .description = "Register a group chat."},
          {group_id("Group id. Use --id=-100123 so the minus sign is kept."),
           Param{.dest = "members", .option = "--member", .kind = Kind::integer, .required = true, .repeatable = true,
                 .fallback = Numbers{}},
           Param{.dest = "node", .option = "--node", .required = true},
           text_option("label", "--label", "", std::string()), profile_option()});
  command(*chats, {.name = "list", .handler = "group_list", .description = "List a bot's group chats."},
          {profile_option()});
  command(*chats, {.name = "rm", .handler = "group_rm", .description = "Remove a group chat."},
          {group_id(id_help), profile_option()});
  command(*chats, {.name = "add-member", .handler = "group_add_member", .description = "Add a member to a group chat."},
          {integer_argument("user_id"), group_id(id_help), profile_option()});
  command(*chats, {.name = "rm-member", .handler = "group_rm_member", .description = "Remove a member."},
          {integer_argument("user_id"), group_id(id_help), profile_option()});
  command(*chats, {.name = "ignore-bot", .handler = "group_ignore_bot", .description = "Ignore another bot."},
          {integer_argument("bot_id"), group_id(id_help), profile_option()});
}

}  // namespace

void declare_admin_groups(CLI::App& root) {
  declare_auth(root);
  declare_send(root);
  declare_delivery(root);
  declare_access(root);
  declare_group(root);
  command(root, {.name = "inbox", .handler = "inbox", .description = "Show the chats of pending updates."},
          {flag("as_json", "--json",
                "Emit raw update JSON (includes ids + message text \xe2\x80\x94 use to find your chat id).")});
}

}  // namespace vardeko::command_tree
