#include "vardeko/command_tree/declare.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vardeko::command_tree {
namespace {

constexpr std::string_view kHelpText = "Show this message and exit.";

std::mutex& handlers_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, Handler, std::less<>>& handlers() {
  static std::map<std::string, Handler, std::less<>> table;
  return table;
}

// A group whose handler runs before any of its commands reads its words.
class Group : public CLI::App {
 public:
  Group(std::string description, std::string name, std::string handler)
      : CLI::App(std::move(description), std::move(name)), handler_(std::move(handler)) {}
  const std::string& handler() const { return handler_; }

 private:
  std::string handler_;
};

std::optional<long long> parse_integer(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

CLI::Validator integer_check() {
  return CLI::Validator(
      [](std::string& input) -> std::string {
        return parse_integer(input) ? "" : "'" + input + "' is not a valid integer.";
      },
      "");
}

// A path need not exist; one that does must be readable, and where folders
// are not wanted it must not be one.
CLI::Validator path_check(bool dir_ok) {
  return CLI::Validator(
      [dir_ok](std::string& input) -> std::string {
        struct stat info {};
        if (::stat(input.c_str(), &info) != 0) return "";
        if (!dir_ok && S_ISDIR(info.st_mode)) return "File '" + input + "' is a directory.";
        if (::access(input.c_str(), R_OK) != 0) return "Path '" + input + "' is not readable.";
        return "";
      },
      "");
}

std::string type_name(const Param& param) {
  switch (param.kind) {
    case Kind::integer:
      return "INTEGER";
    case Kind::choice: {
      std::string out = "[";
      for (const auto& choice : param.choices) out += (out.size() > 1 ? "|" : "") + choice;
      return out + "]";
    }
    case Kind::path:
    case Kind::path_text:
      return "PATH";
    default:
      return "TEXT";
  }
}

std::string default_shown(const Param& param) {
  if (param.kind == Kind::flag && param.option.find('/') != std::string::npos) {
    const std::size_t slash = param.option.find('/');
    std::string word = std::get<bool>(param.fallback) ? param.option.substr(0, slash) : param.option.substr(slash + 1);
    return word.substr(word.find_first_not_of('-'));
  }
  if (const auto* text = std::get_if<std::string>(&param.fallback)) return *text;
  if (const auto* number = std::get_if<long long>(&param.fallback)) return std::to_string(*number);
  return "";
}

std::string help_of(const Param& param) {
  if (!param.show_default) return param.help;
  std::string shown = default_shown(param);
  return param.help + (param.help.empty() ? "" : "  ") + "[default: " + shown + "]";
}

using Collector = std::function<void(Args&)>;

Collector declare_flag(CLI::App& cmd, const Param& param) {
  auto value = std::make_shared<bool>(std::holds_alternative<bool>(param.fallback) && std::get<bool>(param.fallback));
  std::string names = param.option;
  if (auto slash = names.find('/'); slash != std::string::npos) {
    names = names.substr(0, slash) + ",!" + names.substr(slash + 1);
  }
  CLI::Option* option = cmd.add_flag(names, *value, help_of(param));
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (param.hidden) option->group("");
  return [dest = param.dest, value](Args& args) { args.add(dest, *value); };
}

Collector declare_valued(CLI::App& cmd, const Param& param) {
  const bool positional = param.option.empty();
  CLI::Option* option = cmd.add_option(positional ? param.dest : param.option);
  option->description(help_of(param));
  option->type_name(type_name(param));
  if (param.required) option->required();
  if (param.repeatable && positional) {
    option->expected(param.required ? 1 : 0, CLI::detail::expected_max_vector_size)->allow_extra_args();
  } else if (param.repeatable) {
    option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  if (param.kind == Kind::integer) option->check(integer_check());
  if (param.kind == Kind::choice) option->check(CLI::IsMember(param.choices).description(""));
  if (param.kind == Kind::path || param.kind == Kind::path_text) option->check(path_check(param.dir_ok));
  if (param.hidden) option->group("");
  return [param, option](Args& args) {
    if (option->count() == 0) {
      args.add(param.dest, param.fallback);
      return;
    }
    const std::vector<std::string>& results = option->results();
    if (param.kind == Kind::integer) {
      std::vector<long long> numbers;
      for (const auto& text : results) numbers.push_back(*parse_integer(text));
      if (param.repeatable) args.add(param.dest, numbers);
      else args.add(param.dest, numbers.back());
    } else if (param.repeatable) {
      args.add(param.dest, results);
    } else {
      args.add(param.dest, results.back());
    }
  };
}

void run(const std::string& handler, const std::string& path, const Args& args) {
  std::optional<Handler> found = handler_of(handler);
  if (!found) throw std::runtime_error(unavailable_text(path));
  (*found)(args);
}

std::string full_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

}  // namespace

const Value& Args::at(std::string_view name) const {
  for (const auto& [key, value] : values_) {
    if (key == name) return value;
  }
  throw std::out_of_range("no parameter " + std::string(name));
}

bool Args::has_value(std::string_view name) const { return !std::holds_alternative<std::monostate>(at(name)); }

std::optional<std::string> Args::optional_text(std::string_view name) const {
  if (!has_value(name)) return std::nullopt;
  return text(name);
}

std::optional<long long> Args::optional_integer(std::string_view name) const {
  if (!has_value(name)) return std::nullopt;
  return integer(name);
}

std::string show(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "none";
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, long long>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, std::string>) return "'" + v + "'";
        else {
          std::string out = "[";
          for (const auto& item : v) {
            if (out.size() > 1) out += ", ";
            if constexpr (std::is_same_v<T, std::vector<std::string>>) out += "'" + item + "'";
            else out += std::to_string(item);
          }
          return out + "]";
        }
      },
      value);
}

void set_handler(std::string_view name, Handler handler) {
  std::lock_guard lock(handlers_mutex());
  handlers()[std::string(name)] = std::move(handler);
}

std::optional<Handler> handler_of(std::string_view name) {
  std::lock_guard lock(handlers_mutex());
  auto it = handlers().find(name);
  if (it == handlers().end()) return std::nullopt;
  return it->second;
}

std::string unavailable_text(std::string_view command_path) {
  return std::string(command_path) + " is not available in this build.";
}

ScopedHandler::ScopedHandler(std::string name, Handler handler) : name_(std::move(name)) {
  previous_ = handler_of(name_);
  set_handler(name_, std::move(handler));
}

ScopedHandler::~ScopedHandler() {
  std::lock_guard lock(handlers_mutex());
  if (previous_) handlers()[name_] = *previous_;
  else handlers().erase(name_);
}

void help_last(CLI::App& app) {
  app.set_help_flag("--help", std::string(kHelpText));
  for (CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_name().empty(); })) help_last(*sub);
}

std::string path_of(const CLI::App& app) {
  std::string path;
  for (const CLI::App* at = &app; at != nullptr && at->get_parent() != nullptr; at = at->get_parent()) {
    path = path.empty() ? at->get_name() : at->get_name() + " " + path;
  }
  return path;
}

CLI::App* command(CLI::App& parent, const Declaration& decl, const std::vector<Param>& params) {
  CLI::App* cmd = parent.add_subcommand(decl.name, decl.description);
  if (decl.hidden) cmd->group("");
  auto collectors = std::make_shared<std::vector<Collector>>();
  for (const Param& param : params) {
    collectors->push_back(param.kind == Kind::flag ? declare_flag(*cmd, param) : declare_valued(*cmd, param));
  }
  // Declared again so that help lists it after the command's own options.
  cmd->set_help_flag("--help", std::string(kHelpText));
  if (const auto* owner = dynamic_cast<const Group*>(&parent)) {
    cmd->preparse_callback([handler = owner->handler()](std::size_t) {
      if (std::optional<Handler> found = handler_of(handler)) (*found)(Args{});
    });
  }
  cmd->callback([cmd, collectors, handler = decl.handler] {
    Args args;
    for (const auto& collect : *collectors) collect(args);
    run(handler, full_path(*cmd), args);
  });
  return cmd;
}

CLI::App* group(CLI::App& parent, const Declaration& decl) {
  auto made = std::make_shared<Group>(decl.description, decl.name, decl.handler);
  made->formatter(parent.get_formatter());
  made->set_help_flag("--help", std::string(kHelpText));
  CLI::App* added = parent.add_subcommand(made);
  if (decl.hidden) added->group("");
  return added;
}

CLI::App* passthrough(CLI::App& parent, const Declaration& decl, const std::string& dest) {
  CLI::App* cmd = parent.add_subcommand(decl.name, decl.description);
  if (decl.hidden) cmd->group("");
  // Every word is the handler's, so the parser declares no option of its own:
  // words that look like options stay unrecognised, in order, until the first
  // plain word or "--"; from there on every word is a value of `dest`. So the
  // unrecognised words followed by the values are the words as typed, and
  // only a request for help before the first "--" stays with this command.
  cmd->set_help_flag();
  cmd->allow_extras();
  cmd->positionals_at_end();
  CLI::Option* words =
      cmd->add_option(dest)->expected(1, CLI::detail::expected_max_vector_size)->allow_extra_args();
  words->type_name("");
  cmd->footer("Options:\n  --help  " + std::string(kHelpText));
  cmd->callback([cmd, words, dest, handler = decl.handler] {
    std::vector<std::string> typed = cmd->remaining(false);
    if (words->count() > 0) typed.insert(typed.end(), words->results().begin(), words->results().end());
    std::vector<std::string> passed;
    bool marker_seen = false;
    for (const auto& word : typed) {
      if (!marker_seen && word == "--") {
        marker_seen = true;
        continue;
      }
      if (!marker_seen && word == "--help") throw CLI::CallForHelp();
      passed.push_back(word);
    }
    Args args;
    args.add(dest, passed);
    run(handler, full_path(*cmd), args);
  });
  return cmd;
}

CLI::App* unavailable_group(CLI::App& parent, std::string_view name, std::string_view description, bool hidden) {
  CLI::App* made = parent.add_subcommand(std::string(name), std::string(description));
  if (hidden) made->group("");
  made->prefix_command(true);
  made->callback([made] { throw std::runtime_error(unavailable_text(full_path(*made))); });
  return made;
}

}  // namespace vardeko::command_tree
