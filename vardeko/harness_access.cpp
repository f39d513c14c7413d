#include "vardeko/harness_access.hpp"

namespace vardeko::harness_access {
namespace {

std::vector<std::string> entry(const ArgvTable& table, std::string_view harness) {
  for (const auto& [id, flags] : table) {
    if (id == harness) return flags;
  }
  return {};
}

}  // namespace

const ArgvTable& FULL_ACCESS_ARGV() {
  static const ArgvTable table{
      {"claude", {"--dangerously-skip-permissions"}},
      {"codex", {"--dangerously-bypass-approvals-and-sandbox"}},
      {"opencode", {"--auto"}},
      {"orv", {"--permission-mode", "bypass"}},
      {"grok", {"--always-approve"}},
  };
  return table;
}

const ArgvTable& CHAT_ONLY_ARGV() {
  static const ArgvTable table{
      {"claude",
       {"--permission-mode", "dontAsk", "--disallowedTools", "Bash,Edit,Write,NotebookEdit,MultiEdit,Task",
        "--allowedTools", "Read,Grep,Glob,WebFetch,WebSearch"}},
      {"codex", {"--sandbox", "read-only"}},
      {"opencode", {}},
      {"orv", {"--permission-mode", "plan"}},
      {"grok",
       {"--permission-mode", "dontAsk", "--no-subagents", "--disallowed-tools", "bash,write,task", "--deny", "Bash",
        "--deny", "Edit", "--deny", "Write"}},
  };
  return table;
}

const std::vector<std::string>& SHARED_WITH_TARNIX() {
  static const std::vector<std::string> ids{"claude", "codex", "opencode", "grok"};
  return ids;
}

std::vector<std::string> full_access_argv(std::string_view harness) { return entry(FULL_ACCESS_ARGV(), harness); }

std::vector<std::string> chat_only_argv(std::string_view harness) { return entry(CHAT_ONLY_ARGV(), harness); }

}  // namespace vardeko::harness_access
