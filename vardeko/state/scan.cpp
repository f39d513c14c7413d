#include "vardeko/state/scan.hpp"

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/config/paths.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionFile = "session.json";

enum class Walk { more, stop, failed };

bool exists_or_link(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

// Calls `each` for every entry of `folder` that is a folder (links to
// folders count), in listing order. `failed` on a listing error.
Walk each_subfolder(const fs::path& folder, const std::function<Walk(const fs::path&)>& each) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return Walk::failed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Walk::failed;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    Walk result = each(it->path());
    if (result != Walk::more) return result;
  }
  if (ec) return Walk::failed;
  return Walk::more;
}

// <folder>/*/users/*/session.json
Walk walk_profiles(const fs::path& profiles, const std::function<bool(const fs::path&)>& visit) {
  return each_subfolder(profiles, [&visit](const fs::path& profile) {
    fs::path users = profile / "users";
    std::error_code ec;
    bool is_folder = fs::is_directory(users, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Walk::failed;
    if (!is_folder) return Walk::more;
    return each_subfolder(users, [&visit](const fs::path& user) {
      fs::path file = user / std::string(kSessionFile);
      if (!exists_or_link(file)) return Walk::more;
      return visit(file) ? Walk::more : Walk::stop;
    });
  });
}

// <folder>/*/profiles/*/users/*/session.json
Walk walk_channels(const fs::path& channels, const std::function<bool(const fs::path&)>& visit) {
  return each_subfolder(channels, [&visit](const fs::path& channel) {
    fs::path profiles = channel / "profiles";
    std::error_code ec;
    bool is_folder = fs::is_directory(profiles, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Walk::failed;
    if (!is_folder) return Walk::more;
    return walk_profiles(profiles, visit);
  });
}

// A top folder is entered only when it is a real folder, never through a link.
bool real_folder(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() == fs::file_type::directory;
}

bool is_own_row(const SessionRow& row, const PrincipalMarker& file_marker, const PrincipalMarker& asker,
                const StoredLane& lane) {
  switch (row.tag) {
    case SessionRow::Tag::legacy:
      return file_marker == asker && !lane.thread.has_value();
    case SessionRow::Tag::key:
      return file_marker == asker && row.lane == lane;
    case SessionRow::Tag::unknown:
      break;
  }
  return false;
}

}  // namespace

PrincipalMarker _principal_marker(const Principal* principal) {
  if (principal == nullptr || principal->root_files) return std::nullopt;
  if (principal->channel == "telegram") return std::make_tuple(principal->channel, principal->profile, principal->actor_id());
  return std::make_tuple(principal->channel, principal->profile, encode_component(principal->actor_id()));
}

std::optional<StoredLane> _stored_lane(std::string_view key) {
  auto first = key.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view harness = key.substr(0, first);
  std::string_view rest = key.substr(first + 1);
  auto second = rest.find(':');
  std::string_view node = rest.substr(0, second);
  if (harness.empty() || node.empty()) return std::nullopt;
  StoredLane lane{.harness = std::string(harness), .node = std::string(node), .thread = std::nullopt};
  if (second != std::string_view::npos && second + 1 < rest.size()) lane.thread = std::string(rest.substr(second + 1));
  return lane;
}

std::optional<std::vector<SessionRow>> _session_map_pairs(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
  if (fs::is_symlink(status)) return std::nullopt;
  if (!fs::is_regular_file(status)) return std::vector<SessionRow>{};

  std::string text;
  try {
    text = platform::files::read_text(path);
  } catch (const platform::files::FileError&) {
    return std::nullopt;
  }
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;

  std::vector<SessionRow> rows;
  auto sessions = value.find("sessions");
  if (sessions != value.end() && sessions->is_object()) {
    for (const auto& [name, id] : sessions->items()) {
      if (!id.is_string() || id.get_ref<const std::string&>().empty()) continue;
      auto lane = _stored_lane(name);
      rows.push_back({.tag = lane ? SessionRow::Tag::key : SessionRow::Tag::unknown,
                      .lane = std::move(lane),
                      .session_id = id.get<std::string>()});
    }
    return rows;
  }
  auto legacy = value.find("session_id");
  if (legacy != value.end() && legacy->is_string() && !legacy->get_ref<const std::string&>().empty()) {
    rows.push_back({.tag = SessionRow::Tag::legacy, .lane = std::nullopt, .session_id = legacy->get<std::string>()});
  }
  return rows;
}

PrincipalMarker _marker_from_session_path(const fs::path& path, const fs::path& root) {
  fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  std::vector<std::string> parts;
  for (const auto& part : relative) parts.push_back(part.string());
  if (parts.empty() || parts.front() == ".." || parts.back() != kSessionFile) return std::nullopt;
  if (parts.size() == 5 && parts[0] == "profiles" && parts[2] == "users") {
    return std::make_tuple(std::string("telegram"), parts[1], parts[3]);
  }
  if (parts.size() == 7 && parts[0] == "channels" && parts[2] == "profiles" && parts[4] == "users") {
    return std::make_tuple(parts[1], parts[3], parts[5]);
  }
  return std::nullopt;
}

void _iter_session_files(const fs::path& root, const std::function<bool(const fs::path&)>& visit) {
  fs::path root_file = root / std::string(kSessionFile);
  if (exists_or_link(root_file) && !visit(root_file)) return;
  // A listing error ends that top folder only; the next one is still listed.
  if (real_folder(root / "profiles") && walk_profiles(root / "profiles", visit) == Walk::stop) return;
  if (real_folder(root / "channels")) walk_channels(root / "channels", visit);
}

bool session_stored_elsewhere(std::string_view session_id, std::string_view harness, std::string_view node,
                              const ElsewhereScope& scope) {
  if (session_id.empty()) return false;
  const PrincipalMarker asker = _principal_marker(scope.principal);
  const StoredLane lane{.harness = std::string(harness), .node = std::string(node), .thread = scope.thread};
  const fs::path root = config::STATE_DIR();
  const fs::path root_file = root / std::string(kSessionFile);

  bool found = false;
  _iter_session_files(root, [&](const fs::path& path) {
    PrincipalMarker marker = _marker_from_session_path(path, root);
    if (!marker && path != root_file) return true;
    auto rows = _session_map_pairs(path);
    if (!rows) return true;
    for (const auto& row : *rows) {
      if (row.session_id != session_id) continue;
      if (!is_own_row(row, marker, asker, lane)) {
        found = true;
        return false;
      }
    }
    return true;
  });
  return found;
}

}  // namespace vardeko::state
