#pragma once
// The orv runtime's route catalog as a turn on an explicit route needs it:
// the route record with its dial checks, the catalog and status queries, the
// resolution of a saved "auto" effort, the owner check, the launch-argument
// check and the memory of each user's last launch.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/access/records.hpp"
#include "vardeko/orv_models/records.hpp"
#include "vardeko/orv_routes/errors.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::orv_routes {

// Model lookups a route has seen, by model id. It belongs to one route
// object, takes no part in comparisons and is filled by whoever read the
// catalog for that object.
struct MetadataCache {
  std::map<std::string, orv_models::ModelLookup> entries{};
  bool operator==(const MetadataCache&) const { return true; }
};

// One route of the runtime's catalog, as the catalog row gave it.
struct Route {
  std::string id{};
  std::string provider{};
  std::string auth{};  // "api_key" or "subscription"
  std::string default_model{};
  std::vector<std::string> models{};
  std::vector<std::string> efforts{};
  std::map<std::string, std::vector<std::string>> model_efforts{};
  bool enabled = false;
  bool models_authoritative = false;
  std::optional<std::string> executable{};  // the program the catalog came from
  std::optional<std::string> default_effort{};
  mutable MetadataCache _metadata{};
  bool operator==(const Route&) const = default;

  // Whether the route's program offers the orv model catalog.
  bool discovery() const;
  // Why the saved model and effort cannot be launched, or none.
  std::optional<std::string> selection_problem(std::string_view model, std::string_view effort) const;
  // The effort levels of a model (none and "auto": the default model). With
  // discovery a model whose catalog record is cached takes the record's levels.
  std::vector<std::string> levels(std::optional<std::string_view> model = std::nullopt) const;
  // The record's own levels when it states any, else the model's entry of
  // model_efforts, else the route's efforts for the default model, else none.
  std::vector<std::string> record_levels(std::string_view model, const orv_models::ModelRecord* record) const;
  void validate_model(std::string_view model) const;
  void validate_effort(std::string_view effort, std::optional<std::string_view> model = std::nullopt) const;
  // The full check of a model and effort ("auto" standing for the route's
  // default); refusals raise RouteError.
  void validate_dials(std::string_view model, std::string_view effort) const;
};

// The model and effort one orv turn launches with.
struct ResolvedLaunch {
  std::string effort{};
  std::optional<std::string> model{};
  std::vector<std::string> levels{};
  bool operator==(const ResolvedLaunch&) const = default;
};

inline constexpr std::string_view INVALID_CATALOG = "ORV returned an invalid route catalog. Update the selected ORV binary.";
inline constexpr std::string_view INVALID_STATUS =
    "ORV returned an invalid authentication status. No payment route was changed.";
inline constexpr std::string_view OWNER_ONLY =
    "ORV routes use this Mac owner's credentials. Only the owner can select or run them.";
inline constexpr std::string_view UNRESOLVED = "Orv did not resolve the effort. The saved route and dials were kept.";
inline constexpr std::string_view BATCH_LAUNCHER_REFUSED =
    "The Windows ORV batch launcher cannot safely accept these characters. Use a native ORV .exe program. /harness "
    "shows the selected program. Batch launchers require plain ASCII letters, numbers, spaces, and . _ : / \\ - in "
    "model searches and IDs. The saved route and model were kept.";

// Every known route of the catalog (`executable` empty: the installed
// program), in catalog order; RouteError INVALID_CATALOG for a malformed one.
std::vector<Route> routes(std::string_view executable = {});
// The enabled route of that id; RouteError otherwise.
Route route(std::string_view route_id, std::string_view executable = {});

// {"credentialState", "refreshable"} of the route's credential.
struct AuthStatus {
  std::string credential_state{};
  bool refreshable = false;
  bool operator==(const AuthStatus&) const = default;
};
AuthStatus auth_status(const Route& r, std::string_view executable = {});

// The model and effort a saved "auto" effort resolves to on the route.
ResolvedLaunch resolve_saved_auto(const Route& r, std::string_view saved_model);

// Only the owner, outside a group chat, may use a route.
void owner_check(const access::AuthContext& ctx);

// Refuses arguments a Windows batch launcher cannot pass safely; accepts
// everything elsewhere.
void validate_launch_args(std::string_view executable, const std::vector<std::string>& args);

// Remembers the route and effort of the user's last launch (in memory).
void note_launch(const std::optional<state::Principal>& principal, std::string_view route_id,
                 const std::optional<std::string>& effort);
// The last launch noted for the user, or none.
std::optional<std::pair<std::string, std::optional<std::string>>> last_launch(
    const std::optional<state::Principal>& principal);

// The sentence that tells the owner how to put the route's credential in place.
std::string login_hint(const Route& r);

// A value the runtime takes as a concrete model or effort token, or none.
std::optional<std::string> _concrete_token(const std::optional<std::string>& value);
// 1 to 200 printable ASCII characters without spaces.
bool selectable_model(std::string_view model);
// A user value made safe to show between backticks.
std::string safe_display(std::string_view value, std::size_t maximum = 200);

}  // namespace vardeko::orv_routes
