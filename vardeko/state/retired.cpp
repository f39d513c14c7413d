#include "vardeko/state/retired.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/state/json.hpp"

namespace vardeko::state {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

[[noreturn]] void unreadable() { throw OSError(std::string(UNREADABLE_RETIRED_LIST), 0); }

bool has_id(const ordered_json& record, std::string_view session_id) {
  auto id = record.find("id");
  return id != record.end() && id->is_string() && id->get_ref<const std::string&>() == session_id;
}

void remove_id(std::vector<ordered_json>& rows, std::string_view session_id) {
  std::erase_if(rows, [session_id](const ordered_json& record) { return has_id(record, session_id); });
}

void write_rows(const Principal* principal, const std::vector<ordered_json>& rows) {
  ordered_json document = ordered_json::object();
  document["retired"] = ordered_json::array();
  for (const auto& record : rows) document["retired"].push_back(record);
  _atomic_write(_retired_file(principal), _dump_compact(document));
}

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

fs::path _retired_file(const Principal* principal) { return _principal_file(principal, "retired.json"); }

std::vector<ordered_json> _tombstone_rows(const Principal* principal) {
  fs::path path = _retired_file(principal);
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) unreadable();
  if (fs::is_symlink(status)) unreadable();
  if (!fs::exists(status)) return {};

  std::string text;
  try {
    text = platform::files::read_text(path);
  } catch (const platform::files::FileError&) {
    unreadable();
  }
  auto value = ordered_json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) unreadable();
  auto retired = value.find("retired");
  if (retired == value.end() || !retired->is_array()) unreadable();

  std::vector<ordered_json> rows;
  for (auto& record : *retired) {
    auto id = record.is_object() ? record.find("id") : record.end();
    if (record.is_object() && id != record.end() && id->is_string()) rows.push_back(std::move(record));
  }
  return rows;
}

std::vector<ordered_json> list_tombstones(const Principal* principal) {
  try {
    return _tombstone_rows(principal);
  } catch (const OSError&) {
    return {};
  }
}

void add_tombstone(const Principal* principal, std::optional<std::string_view> session_id, std::string_view harness,
                   std::optional<std::string_view> cwd) {
  if (!session_id || session_id->empty()) return;
  session_transaction transaction(principal);
  auto rows = _tombstone_rows(principal);
  remove_id(rows, *session_id);
  ordered_json record = ordered_json::object();
  record["id"] = std::string(*session_id);
  record["harness"] = std::string(harness);
  record["cwd"] = cwd ? std::string(*cwd) : std::string();
  record["at"] = now_seconds();
  rows.push_back(std::move(record));
  if (rows.size() > TOMBSTONE_CAP) rows.erase(rows.begin(), rows.end() - TOMBSTONE_CAP);
  write_rows(principal, rows);
}

void drop_tombstone(const Principal* principal, std::string_view session_id) {
  session_transaction transaction(principal);
  auto rows = _tombstone_rows(principal);
  remove_id(rows, session_id);
  write_rows(principal, rows);
}

}  // namespace vardeko::state
