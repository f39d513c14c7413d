#pragma once
// The node registry: the named project folders (nodes) the bridge can seat an
// agent in. The desktop product's `tarnix` tool lists them for its home
// folder and the account it is signed in to; this module finds that home,
// reads the lists (with the older list plus hosted shares as a fallback),
// picks each person's start and active node, matches typed node names,
// seats lanes in plain folders, resolves node ids to working folders and
// reads a node's short descriptor.
//
// Nothing here is cached: every registry read runs the tool again and returns
// a new Registry that the caller owns. Records are plain values, so they can
// be copied and handed between threads freely; code that holds one treats it
// as read-only (functions take them by const reference).
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::state {
struct Principal;
}
namespace vardeko::access {
struct AuthContext;
}

namespace vardeko::nodes {

// --- Records ------------------------------------------------------------------

struct Node {
  // The node's name; the registry keys the node by it.
  std::string id{};
  // The node's folder on this Mac (absolute); none when its files are elsewhere.
  std::optional<std::string> directory{};
  // Id of the parent node; none for a top-level node.
  std::optional<std::string> parent{};
  // Another account's node, shared with this account.
  bool shared = false;
  // The folders the node spans, absolute, in the order of the node list.
  std::vector<std::string> domains{};
  // The share grant through which another account's node reaches this one.
  std::optional<std::string> row_uuid{};
  std::optional<std::string> owner_email{};
  std::optional<std::string> role{};
  // "local": the owner's files are mounted on this Mac; anything else (or
  // none): the node runs elsewhere.
  std::optional<std::string> grant_mode{};
  // One of the user's own nodes whose files live on another of their Macs:
  // "<account e-mail>/<node id>".
  std::optional<std::string> remote_ref{};

  // A share served elsewhere: a grant whose mode is not "local".
  bool hosted_share() const;
  // A local-mode share whose files have not arrived on this Mac yet.
  bool unmounted_share() const;
  bool remote() const;
  // What a seat runs the node's turns by: the grant of a hosted share, else
  // the remote reference.
  std::optional<std::string> seat_ref() const;
  // A turn can run for it at all: in its folder here or on a seat.
  bool routable() const;
  // The distinct resolved folders of the node (domains first, then the
  // directory); relative, empty and unresolvable entries are skipped.
  // Reads the file system on every call; never fails.
  std::vector<std::string> folder_paths() const;

  bool operator==(const Node&) const = default;
};

// Node id -> node, in the order the ids were first added; each key equals
// its node's id.
using NodeMap = std::vector<std::pair<std::string, Node>>;

// The entry for `id` (exact), or nullptr.
const Node* node_entry(const NodeMap& nodes, std::string_view id);

struct Registry {
  NodeMap nodes{};
  // A node list was read and understood (also an empty one).
  bool configured = false;
  // The desktop home folder whose lists were read; none when none was found.
  std::optional<std::string> home{};

  // A new registry holding a copy of `visible`, with this one's
  // `configured` and `home`.
  Registry scoped(NodeMap visible) const;

  bool operator==(const Registry&) const = default;
};

// The answer to a typed node name.
struct Match {
  std::optional<Node> node{};
  // The reply when no single node matched; empty when one was found.
  std::string message{};
  // An extra notice to send with a found node.
  std::string note{};

  bool operator==(const Match&) const = default;
};

// --- Constants shared with the chat commands -----------------------------------

inline constexpr std::string_view SHARED_MARK = "\U0001F91D";
inline constexpr std::string_view SHARED_NOTE = "shared \u2014 another account's node";
inline constexpr std::string_view REMOTE_MARK = "\U0001F6F0\uFE0F";
inline constexpr std::string_view REMOTE_NOTE = "remote \u2014 your node, files on another of your Macs";
inline constexpr std::string_view UNMOUNTED_NOTE = "not mounted on this Mac";
inline constexpr std::string_view APEX_HANDLE = "apex";
inline constexpr std::string_view LIST_HANDLE = "list";
inline constexpr long long DESCRIPTION_MAX = 150;
inline constexpr std::string_view NO_NODE_AVAILABLE = "\u26A0\uFE0F No node is available.";
// Each run of the tool may take this long before it is killed.
inline constexpr std::chrono::seconds LIST_TIMEOUT{10};
// Where the login status names the account.
inline constexpr std::string_view LOGGED_IN_AS = "Logged in as (\\S+@\\S+)";

// --- Desktop home and the tool's runs ------------------------------------------

// The desktop product's home folder: the override in VARDEKO_TARNIX_HOME (else
// VARDEKO_WRENGAL_HOME), else the "home" of the desktop app's pointer file.
// Absolute and normalised (links kept); none when nothing names an existing
// folder. Looks afresh on every call.
std::optional<std::string> tarnix_home();

// The folder `raw` names ("~" expanded, made absolute and normalised) when it
// is a text naming an existing folder; none for anything else.
std::optional<std::string> _valid_home(const nlohmann::json& raw);

struct TarnixListOptions {
  bool include_account = false;
};
// The tool's node list for `home` (its standard output), or none when the
// tool cannot start, runs too long or fails.
std::optional<std::string> _tarnix_list(std::string_view home, const TarnixListOptions& options = {});

// The e-mail address of the account the tool is signed in to, or none.
std::optional<std::string> _account_email(std::string_view home);

// Runs the tool with `words` for `home` within `limit`: its decoded standard
// output on exit status 0, none on any failure. Standard input is /dev/null.
std::optional<std::string> _run_tarnix(std::string_view home, const std::vector<std::string>& words,
                                       std::chrono::milliseconds limit = LIST_TIMEOUT);

// --- Reading the registry --------------------------------------------------------

// Reads the node lists anew: the account list, else the older list with the
// hosted shares; an unconfigured empty registry when no home is found.
Registry read_registry();

std::optional<NodeMap> _parse_union(std::string_view payload, std::string_view home);
std::optional<Node> _grant_node(const nlohmann::json& row, std::string_view node_id);
Node _local_node(const nlohmann::json& row, std::string_view node_id);
std::optional<std::string> _route_dir(const std::vector<std::string>& domains);

Registry _legacy_registry(std::string_view home);
std::optional<NodeMap> _parse(std::string_view payload);
std::optional<std::string> _shared_list(std::string_view home);
NodeMap _parse_shares(std::string_view payload);

// --- Start node and active node --------------------------------------------------

// The own top-level node of this Mac whose id sorts first (code point order),
// or none.
std::optional<std::string> apex(const Registry& registry);
// The apex node, else "home". Reads the registry when none is given.
std::string default_node(const Registry* registry = nullptr);
// An own node of this Mac with an absolute folder: not shared, no grant, not
// remote. The test a bot's start node must pass.
bool is_eligible_local(const Node* node);
// The node a person works in: the recorded active node, else the bot's start
// node, the default node or the first other node they may use, else the
// default node. Never empty. Reads the registry at most once, and only when
// none is given and it is needed.
std::string active_node(const state::Principal* principal = nullptr, const Registry* registry = nullptr);
// True when the person has no active node, the bot has a start node for
// them, and no node at all is left that they may use.
bool no_permitted_node(const state::Principal* principal, const Registry* registry = nullptr);

std::optional<std::string> _stored_start(const state::Principal& principal);
access::AuthContext _actor_context(const state::Principal& principal);
bool _route_ok(const access::AuthContext& ctx, std::string_view node_id, const Registry& registry);
std::optional<std::string> _select_start(const state::Principal& principal, const Registry& registry);

// --- Folder seating and node resolution ------------------------------------------

inline constexpr std::string_view FOLDER_ARG_HELP =
    "\u26A0\uFE0F Folder seating needs a path that starts with ~ \u2014 e.g. `/node ~/some-project/`.";
inline constexpr std::string_view FOLDER_MISSING = "\u26A0\uFE0F That directory doesn't exist: ";

bool is_folder_arg(std::string_view text);
bool is_folder_slug(std::string_view slug);
std::string with_trailing_slash(std::string_view path);
// (folder slug, none) for an existing folder, else (none, reply text).
std::pair<std::optional<std::string>, std::optional<std::string>> parse_folder_arg(std::string_view text);
// The folder a node id runs in: a registry entry's directory, the working
// folder for "home", a folder slug itself; none otherwise. Reads the
// registry when none is given.
std::optional<std::string> resolve(std::string_view slug, const Registry* registry = nullptr);

// --- Node name matching ------------------------------------------------------------

struct FindOptions {
  // The apex node's id (from the full registry); none when there is none.
  std::optional<std::string> apex_id{};
};
Match find(std::string_view text, const Registry& registry, const FindOptions& options = {});
Match _match_apex(const Registry& registry, std::string_view apex_id);

struct StandaloneOptions {
  bool show_path = false;
};
std::string standalone_text(const StandaloneOptions& options = {});

// --- Node descriptors ----------------------------------------------------------------

// (description, heartbeat): the description collapsed and shortened, the
// heartbeat on, off or not stated.
using Descriptor = std::pair<std::string, std::optional<bool>>;

Descriptor node_descriptor(std::optional<std::string_view> directory);
std::optional<std::string> _descriptor_path(std::string_view directory);
Descriptor _scan_descriptor(std::string_view text);
std::string truncate_description(std::string_view text, long long limit = DESCRIPTION_MAX);

}  // namespace vardeko::nodes

template <>
struct std::hash<vardeko::nodes::Node> {
  std::size_t operator()(const vardeko::nodes::Node& node) const noexcept;
};
