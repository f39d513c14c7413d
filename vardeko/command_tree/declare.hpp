#pragma once
// How the command tree is declared: every group and command names a handler,
// and the parser hands that handler one named value per declared parameter.
// Handlers are looked up by name when a command runs, so the module that does
// a command's work installs its handler without the tree knowing it, and a
// command whose work is not part of this build still parses, shows its help
// and refuses bad command lines the same way.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace vardeko::command_tree {

// One value a handler receives: none (an absent optional value), a flag, a
// whole number, a text, or the values of a repeatable option or of a
// positional argument that takes several.
using Value = std::variant<std::monostate, bool, long long, std::string, std::vector<std::string>,
                           std::vector<long long>>;

// The named values of one invocation, in declaration order.
class Args {
 public:
  void add(std::string name, Value value) { values_.emplace_back(std::move(name), std::move(value)); }
  const std::vector<std::pair<std::string, Value>>& values() const { return values_; }

  // The value of `name`; std::out_of_range for a name the command lacks.
  const Value& at(std::string_view name) const;
  bool has_value(std::string_view name) const;
  bool flag(std::string_view name) const { return std::get<bool>(at(name)); }
  long long integer(std::string_view name) const { return std::get<long long>(at(name)); }
  const std::string& text(std::string_view name) const { return std::get<std::string>(at(name)); }
  std::optional<std::string> optional_text(std::string_view name) const;
  std::optional<long long> optional_integer(std::string_view name) const;
  const std::vector<std::string>& texts(std::string_view name) const {
    return std::get<std::vector<std::string>>(at(name));
  }
  const std::vector<long long>& integers(std::string_view name) const {
    return std::get<std::vector<long long>>(at(name));
  }

 private:
  std::vector<std::pair<std::string, Value>> values_;
};

// A readable form of a value for tests and traces: "none", "true", "42",
// "'text'", "['a', 'b']".
std::string show(const Value& value);

using Handler = std::function<void(const Args&)>;

// --- handlers by name ---------------------------------------------------------

// Installs the handler that runs for commands declared on `name`.
void set_handler(std::string_view name, Handler handler);
// The installed handler, or none.
std::optional<Handler> handler_of(std::string_view name);

// "<command path> is not available in this build." The answer of a command
// whose handler belongs to a part of the bridge this build does not contain.
std::string unavailable_text(std::string_view command_path);

// Tests: `name` runs `handler` until the object ends, then what ran before.
class ScopedHandler {
 public:
  ScopedHandler(std::string name, Handler handler);
  ~ScopedHandler();
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  std::string name_;
  std::optional<Handler> previous_;
};

// --- declarations ----------------------------------------------------------------

enum class Kind {
  text,       // any string, unchanged
  flag,       // no value: true when given; an on/off pair sets true or false
  integer,    // a whole number
  choice,     // one of `choices`, exact case
  path,       // need not exist; one that exists must be readable
  path_text,  // the same rule; the handler gets the text as typed
};

struct Param {
  std::string dest{};  // the handler's parameter name
  // "" for a positional argument (its name is `dest`); "--name" for an
  // option; "--on/--off" for an on/off pair.
  std::string option{};
  Kind kind = Kind::text;
  bool required = false;
  bool repeatable = false;  // option: any number of times; positional: one or more values
  Value fallback{};         // what the handler receives when nothing is given
  std::vector<std::string> choices{};
  bool hidden = false;
  bool show_default = false;
  bool dir_ok = true;  // path kinds: an existing folder is accepted
  std::string help{};
};

struct Declaration {
  std::string name{};
  std::string handler{};  // name of the installed handler to run
  std::string description{};
  bool hidden = false;
};

// Shorthands for the common parameter shapes.
inline Param argument(std::string dest, Kind kind = Kind::text) {
  return Param{.dest = std::move(dest), .kind = kind, .required = true};
}
inline Param optional_argument(std::string dest, Kind kind = Kind::text, std::vector<std::string> choices = {}) {
  return Param{.dest = std::move(dest), .kind = kind, .choices = std::move(choices)};
}
inline Param flag(std::string dest, std::string option, std::string help = {}) {
  return Param{.dest = std::move(dest), .option = std::move(option), .kind = Kind::flag, .fallback = false,
               .help = std::move(help)};
}
inline Param text_option(std::string dest, std::string option, std::string help = {}, Value fallback = {}) {
  return Param{.dest = std::move(dest), .option = std::move(option), .fallback = std::move(fallback),
               .help = std::move(help)};
}
inline Param integer_option(std::string dest, std::string option, std::string help = {}) {
  return Param{.dest = std::move(dest), .option = std::move(option), .kind = Kind::integer, .help = std::move(help)};
}
// Choices read from a table of the configuration.
template <typename Words>
std::vector<std::string> words_of(const Words& words) {
  return std::vector<std::string>(words.begin(), words.end());
}

// A command of `parent` whose parameters are `params`, in order: when it is
// invoked, the handler installed under `decl.handler` receives their values;
// without one the command fails with unavailable_text.
CLI::App* command(CLI::App& parent, const Declaration& decl, const std::vector<Param>& params = {});

// A group of `parent`. A group handler that does something is installed under
// `decl.handler`; it runs as soon as one of the group's commands is named,
// before that command's own words are read. None installed: nothing runs.
CLI::App* group(CLI::App& parent, const Declaration& decl);

// A command that takes every following word unparsed as the list `dest`; a
// "--help" before a "--" still shows its help, and the first "--" is dropped.
CLI::App* passthrough(CLI::App& parent, const Declaration& decl, const std::string& dest);

// A ready-made group of a part of the bridge this build does not contain:
// present under its name (hidden or not) with its help, and every invocation
// of it fails with unavailable_text.
CLI::App* unavailable_group(CLI::App& parent, std::string_view name, std::string_view description,
                            bool hidden = false);

// Declares --help again on `app` and every command below it, so that help
// lists it after the options declared before (for commands declared without
// these helpers).
void help_last(CLI::App& app);

// The command path of `app` as typed after the program name ("auth set-token").
std::string path_of(const CLI::App& app);

}  // namespace vardeko::command_tree
