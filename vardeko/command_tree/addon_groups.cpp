// The persona and skill groups: the registry of personas and skills from the
// terminal. Both group handlers seed the registry before any of their
// commands reads its words.
#include <CLI/CLI.hpp>

#include "vardeko/command_tree/declare.hpp"
#include "vardeko/command_tree/tree.hpp"

namespace vardeko::command_tree {
namespace {

Param json_flag() { return flag("as_json", "--json"); }
Param path_option(std::string dest, std::string option) {
  return Param{.dest = std::move(dest), .option = std::move(option), .kind = Kind::path_text};
}
Param yes_flag() { return flag("yes", "--yes"); }

// Commands the two groups share name and shape for.
void declare_files(CLI::App& group, const std::string& prefix) {
  command(group, {.name = "reset-builtin", .handler = prefix + "_reset_builtin", .description = "Restore built-in items."},
          {optional_argument("item_id"), json_flag()});
  command(group, {.name = "new-file", .handler = prefix + "_new_file", .description = "Add an extra file to an item."},
          {argument("token"), argument("rel"), text_option("body", "--body", "", std::string())});
  command(group, {.name = "rm-file", .handler = prefix + "_rm_file", .description = "Delete an extra file of an item."},
          {argument("token"), argument("rel"), yes_flag()});
}

void declare_persona(CLI::App& root) {
  CLI::App* persona = group(root, {.name = "persona", .handler = "persona_cmd", .description = "Personas."});
  command(*persona, {.name = "list", .handler = "persona_list", .description = "List personas."}, {json_flag()});
  command(*persona, {.name = "show", .handler = "persona_show", .description = "Show a persona."},
          {argument("token"), json_flag()});
  command(*persona, {.name = "add", .handler = "persona_add", .description = "Create a persona."},
          {text_option("persona_id", "--id"),
           Param{.dest = "title", .option = "--title", .required = true},
           text_option("display_name", "--display-name"), text_option("body", "--body"),
           path_option("file_path", "--file"), path_option("from_dir", "--from-dir"), flag("force", "--force"),
           json_flag()});
  command(*persona, {.name = "set", .handler = "persona_set", .description = "Change a persona."},
          {argument("token"), text_option("title", "--title"), text_option("display_name", "--display-name"),
           path_option("file_path", "--file"), json_flag()});
  command(*persona, {.name = "apply", .handler = "persona_apply", .description = "Apply a persona to bot profiles."},
          {argument("persona_id"), Param{.dest = "slugs", .required = true, .repeatable = true}});
  command(*persona, {.name = "unapply", .handler = "persona_unapply", .description = "Take the persona off bot profiles."},
          {Param{.dest = "slugs", .required = true, .repeatable = true}});
  command(*persona, {.name = "rm", .handler = "persona_rm", .description = "Delete a persona."},
          {argument("token"), yes_flag()});
  declare_files(*persona, "persona");
}

void declare_skill(CLI::App& root) {
  CLI::App* skill = group(root, {.name = "skill", .handler = "skill_cmd", .description = "Skills."});
  command(*skill, {.name = "list", .handler = "skill_list", .description = "List skills."}, {json_flag()});
  command(*skill, {.name = "show", .handler = "skill_show", .description = "Show a skill."},
          {argument("token"), json_flag()});
  command(*skill, {.name = "add", .handler = "skill_add", .description = "Create a skill."},
          {path_option("file_path", "--file"), text_option("name", "--name"), text_option("body", "--body"),
           json_flag()});
  command(*skill, {.name = "set", .handler = "skill_set", .description = "Change a skill."},
          {argument("token"), path_option("file_path", "--file"), text_option("name", "--name"),
           text_option("description", "--description"), json_flag()});
  command(*skill, {.name = "import", .handler = "skill_import", .description = "Import a skill folder."},
          {argument("path"), flag("force", "--force"), json_flag()});
  command(*skill, {.name = "rm", .handler = "skill_rm", .description = "Delete a skill."}, {argument("token"), yes_flag()});
  declare_files(*skill, "skill");
}

}  // namespace

void declare_addon_groups(CLI::App& root) {
  declare_persona(root);
  declare_skill(root);
}

}  // namespace vardeko::command_tree
