#include "vardeko/decision_paths.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "vardeko/access/rules.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/threads.hpp"

namespace vardeko::decision_paths {

namespace {

std::string trimmed(std::string text) {
  const char* blanks = " \t\r\n\f\v";
  text.erase(0, text.find_first_not_of(blanks));
  const auto end = text.find_last_not_of(blanks);
  text.erase(end == std::string::npos ? 0 : end + 1);
  return text;
}

}  // namespace

std::string decision_node(const access::AuthContext& ctx) {
  if (ctx.group_chat_id && ctx.group_node) return *ctx.group_node;
  return state::read_active(ctx.principal ? &*ctx.principal : nullptr);
}

nlohmann::ordered_json partition(const access::AuthContext& ctx, const std::string& node) {
  const std::string principal = ctx.principal ? ctx.principal->actor_id() : access::_id_text(ctx.user_id);
  return nlohmann::ordered_json{
      {"account", ""}, {"channel", ctx.channel}, {"bot", ctx.profile}, {"principal", principal}, {"node", node}};
}

std::filesystem::path registry_file() {
  const char* raw = std::getenv("VARDEKO_DECISION_HOME");
  std::string home = trimmed(raw ? raw : "");
  if (!home.empty()) {
    if (home.front() == '~') {
      const char* user_home = std::getenv("HOME");
      home = std::string(user_home ? user_home : "") + home.substr(1);
    }
    std::filesystem::path path(home);
    return path.filename() == "config.json" ? path : path / "decisions" / "config.json";
  }
  if (auto tarnix = nodes::tarnix_home()) return std::filesystem::path(*tarnix) / "decisions" / "config.json";
  return config::STATE_DIR() / "decisions" / "config.json";
}

}  // namespace vardeko::decision_paths
