#pragma once
// The request router's delivery receipt: for each prompt handed to an agent
// process, one log line that says whether the framed request block reached
// it whole and exactly once (and not merely quoted from the person's text),
// with the block's digest, size and readiness and the submission state.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <tuple>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::request_router_host {

// The heading that frames a request block in a prompt.
inline constexpr std::string_view BLOCK_HEADING =
    "Vardeko states this request block. It is a Vardeko fact, not part of the message above:\n";

struct ReceiptOptions {
  std::optional<std::string> profile{};
  std::optional<std::string> turn_id{};
  std::string owner_text{};
  std::vector<std::optional<std::string>> carried_context{};
};

// Called with the submitted prompt and whether it was sent; logs one
// "[vardeko] request delivery {...}" line and never fails.
using Receipt = std::function<void(const std::string& prompt, bool sent)>;

Receipt delivery_receipt(const std::string& block, const ReceiptOptions& options);

// --- the request classifier's setup for one turn ---

using JsonPtr = std::shared_ptr<const nlohmann::ordered_json>;
using OptionalPath = std::optional<std::filesystem::path>;

// Whether the bot profile exists and its request router is switched on.
bool switch_on(std::string_view profile);
// (node catalog, organs catalog, routes catalog) below a working folder, each
// none when it is not a file.
std::tuple<OptionalPath, OptionalPath, OptionalPath> _catalog_paths(const OptionalPath& working_dir);
// The concern forms that make the classifier ask for concerns.
inline constexpr std::array<std::string_view, 3> _CONCERN_FORMS{"noul", "labels", "choice"};
// The concern answer form of the model assigned to "request.classify"
// there, through the installed decision runtime; none without one.
std::optional<std::string> _concern_form(const std::string& node, const nlohmann::ordered_json& partition);
// "request-concerns.json" in the desktop product's home folder, or none without one.
OptionalPath _concerns_path();
// {"bot_slug", "seated_node"}.
nlohmann::ordered_json _host_context(std::string_view profile, std::string_view node);

struct PackOptions {
  std::optional<std::string> concern_form{};
};
// Compiles the routing catalogs and the concerns into the "request.classify"
// question pack: (pack, concern stamp). The request classifier provides it
// through install_pack_preparer; without one it throws.
using PackPreparer = std::function<std::pair<JsonPtr, JsonPtr>(
    const OptionalPath& node_file, const OptionalPath& organs_file, const OptionalPath& routes_file,
    const OptionalPath& concerns_file, const PackOptions& options)>;
std::pair<JsonPtr, JsonPtr> prepare_pack(const OptionalPath& node_file, const OptionalPath& organs_file,
                                         const OptionalPath& routes_file, const OptionalPath& concerns_file,
                                         const PackOptions& options);
PackPreparer install_pack_preparer(PackPreparer preparer);
// (node, partition) -> concern form; returns the one it replaced.
using ConcernFormLookup = std::function<std::optional<std::string>(const std::string&, const nlohmann::ordered_json&)>;
ConcernFormLookup install_concern_form_lookup(ConcernFormLookup lookup);

}  // namespace vardeko::request_router_host
