#pragma once
// The model catalogs of the grok and codex tools: which models each tool
// lists, which of them it runs when none is chosen, what people may type for
// a model, and which reasoning efforts a model offers.
//
// Every answer comes from a catalog view. `view` is the one place views come
// from; today it gives an installed override or the built-in fallback (the
// tool's compiled default model and its verified efforts). The functions below
// work on any view, and callers that already hold one pass it as `seen`.
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/config/models.hpp"

namespace vardeko::cli_catalog {

// A harness's catalog does not list the model a turn asks for. The message is
// the complete chat reply: "This CLI does not list `<token>`."
class UnlistedModel : public std::runtime_error {
 public:
  UnlistedModel(std::string harness, std::string token);
  const std::string& harness() const { return harness_; }
  const std::string& token() const { return token_; }

 private:
  std::string harness_;
  std::string token_;
};

using EffortMenu = std::vector<std::string>;
// Effort levels per model id, in the catalog's order.
using EffortTable = std::vector<std::pair<std::string, EffortMenu>>;

// One harness's catalog as the rest of the bridge sees it.
struct CatalogView {
  std::string harness{};
  std::vector<std::string> ids{};
  // The model the tool names as its default ("default" in the tool's terms).
  std::optional<std::string> default_model{};
  EffortTable efforts{};
  std::string version{};
  // The executable the catalog belongs to, or the bare harness name.
  std::string binary{};
  // "fixture", "cache", "memory", "cli" or "fallback".
  std::string source{};
  // The view stands in for a tool reading that failed or was skipped.
  bool unavailable = false;

  // Made from the built-in fallback tables.
  bool fallback() const { return source == "fallback"; }
  // The published levels of `model`, or null when it has no entry.
  const EffortMenu* efforts_of(std::string_view model) const;
  bool operator==(const CatalogView&) const = default;
};

// A view the caller already holds, so that one decision reads one catalog.
struct Seen {
  const CatalogView* seen = nullptr;
};

struct ViewOptions {
  // Do not answer from what was read before.
  bool refresh = false;
};

const std::set<std::string, std::less<>>& CATALOG_HARNESSES();
// Short names of grok models, in display order.
const config::AliasPairs& _GROK_SHIPPED_ALIASES();
const EffortTable& GROK_VERIFIED_EFFORTS();
const EffortTable& CODEX_VERIFIED_EFFORTS();

// The built-in default model: grok's for "grok", codex's for any other name.
std::string compiled_default(std::string_view harness);
// The view used when no catalog can be had: the compiled default alone.
CatalogView _compiled_fallback(std::string_view harness, std::string_view binary);

// The current catalog view of "grok" or "codex"; throws std::invalid_argument
// (message: the harness name) for any other harness.
CatalogView view(std::string_view harness, ViewOptions options = {});
// A view that replaces every reading for its harness; none removes it.
void install_override(std::optional<CatalogView> seen);

// The ids the harness's current view lists, in catalog order.
std::vector<std::string> listed_ids(std::string_view harness);
// (alias, model id or none) entries of VARDEKO_GROK_MODELS / VARDEKO_CODEX_MODELS.
std::vector<std::pair<std::string, std::optional<std::string>>> _env_pairs(std::string_view harness);
config::AliasMap _shipped(std::string_view harness);
// Aliases that name a listed id (shipped ones first, then the environment's);
// `ids` defaults to the listed ids of the current view.
config::AliasMap active_aliases(std::string_view harness,
                                const std::optional<std::vector<std::string>>& ids = std::nullopt);
// The listed id a typed or stored token names, or none.
std::optional<std::string> resolve_model_token(std::string_view harness, std::optional<std::string_view> token,
                                               Seen options = {});

// The model pinned by VARDEKO_GROK_MODEL ("grok") or VARDEKO_CODEX_MODEL.
std::optional<std::string> pinned_model(std::string_view harness);
// The model the harness's tool runs when it is given none, or none.
std::optional<std::string> unconfigured_model(std::string_view harness, Seen options = {});
// The listed model whose effort menu applies to a model setting.
std::optional<std::string> effort_subject(std::string_view harness, std::optional<std::string_view> model,
                                          Seen options = {});
// The effort menu of a model setting; empty when there is none.
EffortMenu efforts_for(std::string_view harness, std::optional<std::string_view> model, Seen options = {});

inline constexpr std::string_view UNAVAILABLE = "Catalog unavailable.";
inline constexpr std::string_view EFFORT_NOT_SET = "The effort is not set for this model.";
inline constexpr std::string_view NO_DEFAULT = "This CLI's catalog names no default.";

// "This CLI does not list `<token>`."
std::string unlisted_model_text(std::string_view token);
// Why unconfigured_model gives no model; none when it gives one.
std::optional<std::string> unconfigured_refusal(std::string_view harness, Seen options = {});

// The model and effort one start of grok or codex launches with, or the
// refusal of the start; a refusal has no model, effort or notice and omits
// the effort.
struct Launch {
  std::optional<std::string> model{};
  std::optional<std::string> effort{};
  std::optional<std::string> refusal{};
  std::optional<std::string> notice{};
  bool omit_effort = false;
  bool operator==(const Launch&) const = default;
};
struct LaunchOptions {
  std::optional<std::string> stored{};
  std::optional<std::string> proposed{};
  std::optional<std::string> effort{};
  std::optional<std::string> effort_disk{};
  std::optional<std::string> pinned{};
};
Launch prepare_launch(std::string_view harness, const LaunchOptions& options);

}  // namespace vardeko::cli_catalog
