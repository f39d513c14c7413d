#pragma once
// Model tables of the harnesses: the names people choose and the ids the tools
// are given, each harness's default model, the opencode variants and process
// settings, the orv alias targets and the grok pin and effort.
//
// The codex and grok models themselves belong to the model catalogs that those
// tools report (vardeko::cli_catalog); here are only their defaults and the
// questions passed on to the catalog.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

// An ordered map from alias to target: entries keep the place where they were
// first set, so tables built from the environment list in a stable order.
struct AliasMap {
  std::vector<std::pair<std::string, std::string>> entries{};

  const std::string* find(std::string_view alias) const;
  bool contains(std::string_view alias) const { return find(alias) != nullptr; }
  // A new alias goes to the end; a known one takes `target` in its place.
  void set(std::string alias, std::string target);
  std::vector<std::string> keys() const;
  bool operator==(const AliasMap&) const = default;
};

using AliasPairs = std::vector<std::pair<std::string, std::string>>;

// --- claude and codex -----------------------------------------------------------

const std::vector<std::string>& VALID_CLAUDE_MODELS();
const std::map<std::string, std::string, std::less<>>& _CLAUDE_MODEL_IDS();
inline constexpr std::string_view CODEX_COMPILED_DEFAULT = "gpt-6.1-sol";

struct ClaudeCodexModelSettings {
  std::string AGENT_MODEL{};
  std::optional<std::string> _codex_pin{};
  bool CODEX_MODEL_PINNED = false;
  std::string CODEX_MODEL{};
};
ClaudeCodexModelSettings _make_claude_codex_models(const LoadContext& context);
inline const ClaudeCodexModelSettings& claude_codex_models() {
  return loaded<ClaudeCodexModelSettings, _make_claude_codex_models>();
}
inline const std::string& AGENT_MODEL() { return claude_codex_models().AGENT_MODEL; }
inline bool CODEX_MODEL_PINNED() { return claude_codex_models().CODEX_MODEL_PINNED; }
inline const std::string& CODEX_MODEL() { return claude_codex_models().CODEX_MODEL; }

// The id the claude tool is given for a model name (exact lookup).
std::string claude_model_id(std::string_view alias);
// Effort levels the codex catalog offers for `model`; a missing model means
// the one codex runs when none is configured. Possibly empty.
std::vector<std::string> codex_efforts_for_model(std::optional<std::string_view> model = std::nullopt);

// --- opencode -------------------------------------------------------------------

const AliasPairs& _OPENCODE_MODEL_DEFAULTS();
const std::vector<std::string>& _OPENCODE_VARIANT_DEFAULTS();
const std::vector<std::string>& _VALID_OPENCODE_LOG_LEVELS();

// The built-in aliases with VARDEKO_OPENCODE_MODELS applied.
AliasMap _opencode_aliases(const LoadContext& context);
// The built-in variants with VARDEKO_OPENCODE_VARIANTS appended.
std::vector<std::string> _opencode_efforts(const LoadContext& context);

struct OpencodeSettings {
  AliasMap OPENCODE_MODEL_ALIASES{};
  std::vector<std::string> VALID_OPENCODE_MODELS{};
  std::string OPENCODE_MODEL{};
  std::vector<std::string> VALID_OPENCODE_EFFORTS{};
  std::string OPENCODE_EFFORT{};
  long long OPENCODE_IDLE_TIMEOUT = 0;
  bool OPENCODE_PRINT_LOGS = false;
  std::string OPENCODE_LOG_LEVEL{};
  long long OPENCODE_ERROR_STRIKES = 0;
  long long OPENCODE_STALL_TIMEOUT = 0;
};
OpencodeSettings _make_opencode_settings(const LoadContext& context);
inline const OpencodeSettings& opencode() { return loaded<OpencodeSettings, _make_opencode_settings>(); }
inline const AliasMap& OPENCODE_MODEL_ALIASES() { return opencode().OPENCODE_MODEL_ALIASES; }
inline const std::vector<std::string>& VALID_OPENCODE_MODELS() { return opencode().VALID_OPENCODE_MODELS; }
inline const std::string& OPENCODE_MODEL() { return opencode().OPENCODE_MODEL; }
inline const std::vector<std::string>& VALID_OPENCODE_EFFORTS() { return opencode().VALID_OPENCODE_EFFORTS; }
inline const std::string& OPENCODE_EFFORT() { return opencode().OPENCODE_EFFORT; }

// The model id handed to the opencode tool: a chosen provider's own model,
// else the alias's id, else `alias` unchanged (a full id passes through).
std::string opencode_model_id(std::string_view alias, std::optional<std::string_view> provider = std::nullopt);

// --- orv and grok ---------------------------------------------------------------

const AliasPairs& _ORV_MODEL_DEFAULTS();
// The built-in orv aliases with VARDEKO_ORV_MODELS applied.
AliasMap _orv_aliases(const LoadContext& context);

inline constexpr std::string_view GROK_COMPILED_DEFAULT = "grok-4.7";
const std::vector<std::string>& VALID_GROK_EFFORTS();

struct OrvGrokSettings {
  AliasMap ORV_MODEL_ALIASES{};
  std::vector<std::string> VALID_ORV_MODELS{};
  std::string ORV_MODEL{};
  std::optional<std::string> _grok_pin{};
  bool GROK_MODEL_PINNED = false;
  std::string GROK_MODEL{};
  std::string GROK_EFFORT{};
};
OrvGrokSettings _make_orv_grok_settings(const LoadContext& context);
inline const OrvGrokSettings& orv_grok() { return loaded<OrvGrokSettings, _make_orv_grok_settings>(); }
inline const AliasMap& ORV_MODEL_ALIASES() { return orv_grok().ORV_MODEL_ALIASES; }
inline const std::vector<std::string>& VALID_ORV_MODELS() { return orv_grok().VALID_ORV_MODELS; }
inline const std::string& ORV_MODEL() { return orv_grok().ORV_MODEL; }
inline bool GROK_MODEL_PINNED() { return orv_grok().GROK_MODEL_PINNED; }
inline const std::string& GROK_MODEL() { return orv_grok().GROK_MODEL; }
inline const std::string& GROK_EFFORT() { return orv_grok().GROK_EFFORT; }

// (runtime provider, model) of an orv model name or "provider:model" target.
std::pair<std::string, std::string> orv_model_target(std::string_view alias);
// Effort levels the grok catalog offers for `alias`; none means the model
// grok runs when none is configured. Possibly empty.
std::vector<std::string> grok_efforts_for_model(std::optional<std::string_view> alias);

}  // namespace vardeko::config
