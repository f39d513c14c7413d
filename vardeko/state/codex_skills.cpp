#include "vardeko/state/codex_skills.hpp"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "vardeko/config/paths.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/json.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kFileName = "codex-delivered-skills.json";
constexpr std::string_view kSessionsMember = "sessions";

bool is_header(std::string_view text) { return text.starts_with(SKILL_HEADER_PREFIX); }

void keep_last_headers(std::vector<std::string>& headers) {
  if (headers.size() > CODEX_DELIVERED_MAX_HEADERS) {
    headers.erase(headers.begin(), headers.end() - static_cast<std::ptrdiff_t>(CODEX_DELIVERED_MAX_HEADERS));
  }
}

std::vector<std::string> headers_of(const ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& element : list) {
    if (element.is_string() && is_header(element.get_ref<const std::string&>())) {
      out.push_back(element.get<std::string>());
    }
  }
  keep_last_headers(out);
  return out;
}

// The qualifying headers, each at the place of its first occurrence.
std::vector<std::string> clean_headers(const std::vector<std::string>& headers) {
  std::vector<std::string> out;
  for (const auto& header : headers) {
    if (is_header(header) && std::find(out.begin(), out.end(), header) == out.end()) out.push_back(header);
  }
  keep_last_headers(out);
  return out;
}

std::string serialise(const CodexDeliveredMap& map) {
  ordered_json sessions = ordered_json::object();
  for (const auto& [session_id, headers] : map) sessions[session_id] = headers;
  ordered_json document = ordered_json::object();
  document[std::string(kSessionsMember)] = std::move(sessions);
  return _dump_indented(document);
}

}  // namespace

std::mutex& CODEX_DELIVERED_LOCK() {
  static std::mutex lock;
  return lock;
}

fs::path _codex_delivered_file() { return config::STATE_DIR() / std::string(kFileName); }

CodexDeliveredMap _load_codex_delivered() {
  CodexDeliveredMap out;
  auto document = _load_json(_codex_delivered_file());
  if (!document || !document->is_object()) return out;
  auto sessions = document->find(kSessionsMember);
  if (sessions == document->end() || !sessions->is_object()) return out;
  for (const auto& [session_id, list] : sessions->items()) {
    if (session_id.empty() || !list.is_array()) continue;
    out.emplace_back(session_id, headers_of(list));
  }
  return out;
}

std::optional<std::vector<std::string>> read_codex_delivered_skills(std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  for (auto& [id, headers] : _load_codex_delivered()) {
    if (id == session_id) return std::move(headers);
  }
  return std::nullopt;
}

void write_codex_delivered_skills(std::string_view session_id, const std::vector<std::string>& headers) {
  if (session_id.empty()) return;
  std::vector<std::string> cleaned = clean_headers(headers);

  std::lock_guard guard(CODEX_DELIVERED_LOCK());
  fs::path path = _codex_delivered_file();
  // A damaged file is kept aside and this session's record written alone:
  // refusing would have every turn deliver the skills again.
  CodexDeliveredMap map = _keep_damaged(path) ? CodexDeliveredMap{} : _load_codex_delivered();
  std::erase_if(map, [&](const auto& entry) { return entry.first == session_id; });
  map.emplace_back(std::string(session_id), std::move(cleaned));
  if (map.size() > CODEX_DELIVERED_MAX_SESSIONS) {
    map.erase(map.begin(), map.end() - static_cast<std::ptrdiff_t>(CODEX_DELIVERED_MAX_SESSIONS));
  }
  _atomic_write(path, serialise(map));
}

}  // namespace vardeko::state
