#pragma once
// Reasoning efforts: the words the bridge understands as efforts, the "auto"
// choices, the claude and codex default efforts, and which efforts and models
// each harness accepts.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

// Claude's levels, lowest first; also the list of any harness without its own.
const std::vector<std::string>& VALID_EFFORTS();
const std::vector<std::string>& VALID_CODEX_EFFORTS();
// Saved as a person's effort or model: the bridge chooses for each turn.
inline constexpr std::string_view EFFORT_AUTO = "auto";
inline constexpr std::string_view MODEL_AUTO = "auto";
// Short forms people type, in display order.
const std::vector<std::pair<std::string, std::string>>& EFFORT_ALIASES();
// Every word that counts as an effort word.
const std::set<std::string, std::less<>>& _ALL_EFFORT_TOKENS();

struct EffortSettings {
  std::string AGENT_EFFORT{};
  std::string CODEX_EFFORT{};
};
EffortSettings _make_effort_settings(const LoadContext& context);
inline const EffortSettings& effort_settings() { return loaded<EffortSettings, _make_effort_settings>(); }
inline const std::string& AGENT_EFFORT() { return effort_settings().AGENT_EFFORT; }
inline const std::string& CODEX_EFFORT() { return effort_settings().CODEX_EFFORT; }

// The effort and model lists of the harnesses that are not answered by a
// model catalog (claude, opencode, orv).
struct HarnessTables {
  std::map<std::string, std::vector<std::string>, std::less<>> _HARNESS_EFFORTS{};
  std::map<std::string, std::vector<std::string>, std::less<>> _HARNESS_MODELS{};
};
HarnessTables _make_harness_tables(const LoadContext& context);
inline const HarnessTables& harness_tables() { return loaded<HarnessTables, _make_harness_tables>(); }
inline const std::map<std::string, std::vector<std::string>, std::less<>>& _HARNESS_EFFORTS() {
  return harness_tables()._HARNESS_EFFORTS;
}
inline const std::map<std::string, std::vector<std::string>, std::less<>>& _HARNESS_MODELS() {
  return harness_tables()._HARNESS_MODELS;
}

// A typed effort: trimmed, lower-cased, a short alias replaced by its level.
std::string resolve_effort_token(std::optional<std::string_view> raw);
bool is_effort_token(std::optional<std::string_view> raw);

// Harness names below are lower-cased but not trimmed; an unknown name is
// treated like claude.
std::vector<std::string> valid_efforts_for_harness(std::optional<std::string_view> harness,
                                                   std::optional<std::string_view> model = std::nullopt);
std::vector<std::string> valid_models_for_harness(std::optional<std::string_view> harness);
bool is_valid_model_for_harness(std::optional<std::string_view> harness, std::string_view model);

}  // namespace vardeko::config
