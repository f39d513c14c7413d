#include "vardeko/processor/effort.hpp"

#include <nlohmann/json.hpp>

#include "vardeko/bot_settings/resolve.hpp"
#include "vardeko/bot_settings/store.hpp"
#include "vardeko/processor/texts.hpp"
#include "vardeko/state/turns_model.hpp"

namespace vardeko::processor {
namespace {

std::string effort_key(std::string_view harness) { return std::string(harness) + ".effort"; }

std::string source_label(std::string_view layer) {
  const auto& labels = EFFORT_SOURCE_LABELS();
  auto label = labels.find(layer);
  return label != labels.end() ? label->second : std::string(layer);
}

std::string value_text(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

std::pair<std::string, std::string> _effort_in_force(const access::AuthContext& ctx, std::string_view harness) {
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  if (principal && !principal->profile.empty()) {
    auto resolved = bot_settings::effective(principal->profile, principal->actor_id(), effort_key(harness));
    if (resolved) return {value_text(resolved->first), source_label(resolved->second)};
  }
  return {state::current_effort(harness, principal), source_label("product")};
}

std::string _required_effort_mark(const access::AuthContext& ctx, std::string_view harness) {
  auto label = _effort_in_force(ctx, harness).second;
  if (label != source_label("required")) return "";
  return " (" + label + ")";
}

bool _person_has_effort_choice(const access::AuthContext& ctx, std::string_view harness) {
  const state::Principal* principal = ctx.principal ? &*ctx.principal : nullptr;
  if (principal && !principal->profile.empty() && bot_settings::active(principal->profile)) {
    auto record = bot_settings::_load_store(principal->profile);
    if (!record || !record->is_object()) return false;
    auto users = record->find("users");
    if (users == record->end() || !users->is_object()) return false;
    auto own = users->find(principal->actor_id());
    if (own == users->end() || !own->is_object()) return false;
    return own->contains(effort_key(harness));
  }
  return state::read_effort(harness, principal).has_value();
}

std::string _effort_footer(std::string_view lead, std::optional<std::string_view> note) {
  if (!note || note->empty()) return std::string(lead);
  return std::string(lead) + "\n\n" + std::string(*note);
}

}  // namespace vardeko::processor
