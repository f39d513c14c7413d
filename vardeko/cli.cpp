#include "vardeko/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <utility>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/version.hpp"

namespace vardeko::cli {
namespace {

constexpr std::string_view kHelpText = "Show this message and exit.";
constexpr std::string_view kVersionText = "Show the version and exit.";

// Help lists a group's commands sorted by name, whatever the order they were
// declared in, and leaves hidden ones out.
class Formatter : public CLI::Formatter {
 public:
  std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
    std::vector<const CLI::App*> listed =
        app->get_subcommands([](const CLI::App* sub) { return !sub->get_name().empty() && !sub->get_group().empty(); });
    if (listed.empty()) return "";
    std::sort(listed.begin(), listed.end(),
              [](const CLI::App* a, const CLI::App* b) { return a->get_name() < b->get_name(); });
    std::string out = "\nCommands:\n";
    for (const CLI::App* sub : listed) {
      out += mode == CLI::AppFormatMode::All ? sub->help(sub->get_name(), CLI::AppFormatMode::Sub) + "\n"
                                             : make_subcommand(sub);
    }
    return out;
  }
};

std::mutex& builders_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<CommandBuilder>& builders() {
  static std::vector<CommandBuilder> list;
  return list;
}

// Option groups are kept among CLI11's subcommands too, without a name.
bool named(const CLI::App* app) { return !app->get_name().empty(); }

// The root is a group even before anything is declared on it.
bool is_group(const CLI::App& app) {
  return app.get_parent() == nullptr || !app.get_subcommands(named).empty();
}

// Every group needs exactly one command: one given nothing after its name is
// refused with its help before any handler runs. A group stops reading its
// own options at the first word that names none of its commands, so that
// "vardeko nope --help" is refused for "nope" instead of showing help: callers
// tell by that refusal that this program lacks a command.
void require_commands(CLI::App& app) {
  if (is_group(app)) {
    app.require_subcommand(1);
    app.prefix_command(true);
  }
  for (CLI::App* sub : app.get_subcommands(named)) require_commands(*sub);
}

std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

std::string help_of(const CLI::App& app) {
  const CLI::App* parent = app.get_parent();
  return app.help(parent != nullptr ? command_path(*parent) : "");
}

std::string usage_line(const CLI::App& app) {
  std::string line = "Usage: " + command_path(app) + " [OPTIONS]";
  if (is_group(app)) return line + " COMMAND [ARGS]...";
  for (const CLI::Option* opt : app.get_options([](const CLI::Option* o) { return o->get_positional(); })) {
    std::string name = opt->get_name(true);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (opt->get_items_expected_max() > 1) name += "...";
    line += " " + name;
  }
  return line;
}

// The command the parser got furthest into.
const CLI::App& deepest_selected(const CLI::App& root) {
  const CLI::App* app = &root;
  for (auto subs = app->get_subcommands(); !subs.empty(); subs = app->get_subcommands()) app = subs.front();
  return *app;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A command line the parser refused: the usage of the command it concerns and
// the reason, or a group's help when it was given no command at all.
int refuse(const CLI::App& root, const CLI::ParseError& error) {
  const CLI::App* app = &deepest_selected(root);
  // Words the parser could not place stay with the command they followed.
  std::vector<std::string> extra;
  for (const CLI::App* a = app; a != nullptr && extra.empty(); a = a->get_parent()) {
    extra = a->remaining(false);
    if (!extra.empty()) app = a;
  }
  if (extra.empty() && is_group(*app) && app->get_subcommands().empty()) {
    std::cerr << help_of(*app) << std::flush;
    return 2;
  }
  std::string reason = error.what();
  if (!extra.empty()) {
    const std::string& first = extra.front();
    if (first.size() > 1 && first.front() == '-') {
      reason = "No such option: " + first;
    } else if (is_group(*app)) {
      reason = "No such command '" + first + "'.";
    } else {
      reason = std::string(extra.size() > 1 ? "Got unexpected extra arguments (" : "Got unexpected extra argument (") +
               join(extra) + ")";
    }
  }
  std::cerr << usage_line(*app) << "\nTry '" << command_path(*app) << " --help' for help.\n\nError: " << reason
            << "\n"
            << std::flush;
  return 2;
}

void build_root(CLI::App& app, std::string_view prog_name) {
  app.formatter(std::make_shared<Formatter>());
  app.set_help_flag("--help", std::string(kHelpText));
  app.set_version_flag("--version", std::string(prog_name) + ", version " + std::string(vardeko::version),
                       std::string(kVersionText));
  std::vector<CommandBuilder> list;
  {
    std::lock_guard lock(builders_mutex());
    list = builders();
  }
  for (const auto& build : list) build(app);
  require_commands(app);
}

int fail(std::string_view reason) {
  std::cout << std::flush;
  // A failure's text can quote a Bot API address or a token; never print one.
  std::cerr << "error: " << bot_credentials::redact(reason) << "\n" << std::flush;
  return 1;
}

}  // namespace

void add_commands(CommandBuilder builder) {
  std::lock_guard lock(builders_mutex());
  builders().push_back(std::move(builder));
}

int main(const std::vector<std::string>& args, std::string_view prog_name) {
  CLI::App app{"", std::string(prog_name)};
  build_root(app, prog_name);
  try {
    // CLI11 takes the arguments last first.
    app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
  } catch (const ExitRequest& request) {
    std::cout << std::flush;
    std::cerr << std::flush;
    return request.status();
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::cout << version.what() << "\n" << std::flush;
    return 0;
  } catch (const CLI::ParseError& error) {
    return refuse(app, error);
  } catch (const CommandError& error) {
    std::cout << std::flush;
    std::cerr << "Error: " << bot_credentials::redact(error.what()) << "\n" << std::flush;
    return 1;
  } catch (const std::exception& error) {
    return fail(error.what());
  } catch (...) {
    return fail("unexpected failure");
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace vardeko::cli
