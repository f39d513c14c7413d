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

// --- The host's side of a turn's request classification ---

using SharedJson = std::shared_ptr<const nlohmann::ordered_json>;

// The fixed block of a router that could not classify the request.
inline constexpr std::string_view UNAVAILABLE_BLOCK =
    "readiness: unavailable\nClassification could not be completed. Interpret the original request under existing "
    "permissions.";

// True only when the bot profile exists and its request_router flag is exactly true.
bool switch_on(std::string_view profile);

// The newest mapping rows of `rows` (an array; other rows skipped), oldest
// first, one per line as "role: text", as many as fit in `limit` bytes.
std::string bounded_recent(const nlohmann::ordered_json& rows, std::size_t limit = 2048);

// The outcome of an unavailable router: readiness "unavailable", the fixed
// block, "called" false and "skipped" "unavailable".
nlohmann::ordered_json _down();

struct DecideOptions {
  SharedJson questions_for{};
  double deadline_s = 0.4;
};
// A decision call of the classifier: (function ids, decision state, options) -> raw result.
using Decide = std::function<SharedJson(const std::vector<std::string>&, const SharedJson&, const DecideOptions&)>;

struct PrependOptions {
  std::string profile{};
  std::string recent{};
  std::optional<std::filesystem::path> working_dir{};
  std::string turn_id{};
  std::optional<std::string> node{};
  SharedJson partition{};
  bool group = false;
  Decide decide{};
  SharedJson concern_stamp{};
  // None: no concern form was chosen.
  std::optional<SharedJson> concern_form{};
  std::optional<bool> ask_concerns{};
  SharedJson captured_result{};
  SharedJson host_context{};
};

// Classifies one turn's request: (text unchanged, outcome with "block",
// "record", "called" and "skipped"). Group turns, texts beginning with "/"
// and profiles whose switch is off are skipped with an empty block. This
// build carries no decision runtime, so every other turn gets the _down
// outcome, as for a runtime that cannot be loaded.
std::pair<std::optional<std::string>, nlohmann::ordered_json> prepend(const std::optional<std::string>& text,
                                                                      const PrependOptions& options);
// --- the request classifier's setup for one turn ---

using JsonPtr = std::shared_ptr<const nlohmann::ordered_json>;
using OptionalPath = std::optional<std::filesystem::path>;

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
