#include "vardeko/request_router_host.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/json_writer.hpp"
#include "platform/regex.hpp"
#include "vardeko/nodes/nodes.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::request_router_host {

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> identity(const std::optional<std::string>& value) {
  static const platform::regex::Regex turn_id("[A-Za-z0-9._-]{1,80}");
  if (value && turn_id.full_match(*value)) return value;
  return std::nullopt;
}

std::string readiness(std::string_view block) {
  if (block.starts_with("readiness: unavailable")) return "unavailable";
  if (block.starts_with("readiness: defer")) return "defer";
  return "usable";
}

// The text a prompt delivers: the "instructions" of the orv runtime's JSON
// input, the text parts of a resident process's input line, else the prompt.
std::string delivered_content(const std::string& prompt) {
  try {
    Json envelope = Json::parse(prompt);
    if (envelope.is_object()) {
      auto instructions = envelope.find("instructions");
      if (instructions != envelope.end() && instructions->is_string()) return instructions->get<std::string>();
      auto message = envelope.find("message");
      if (message != envelope.end() && message->is_object()) {
        Json content = message->value("content", Json::array());
        if (!content.is_array()) return prompt;
        std::string joined;
        bool first = true;
        for (const auto& part : content) {
          if (!part.is_object()) continue;
          auto text = part.find("text");
          if (text == part.end() || !text->is_string()) continue;
          if (!first) joined += "\n";
          joined += text->get<std::string>();
          first = false;
        }
        return joined;
      }
    }
  } catch (const std::exception&) {
  }
  return prompt;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

void daemon_log(const std::string& message) {
  std::string line = "[vardeko] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Receipt delivery_receipt(const std::string& block, const ReceiptOptions& options) {
  const std::string trailer = std::string(BLOCK_HEADING) + block;
  Json base = Json::object();
  auto as_json = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  base["profile"] = as_json(identity(options.profile));
  base["turn_id"] = as_json(identity(options.turn_id));
  base["block_sha256"] = platform::crypto::sha256_hex(block);
  base["block_bytes"] = block.size();
  base["readiness"] = readiness(block);
  const bool unavailable = base["readiness"] == "unavailable";
  const bool incomplete_context = block.find("context: incomplete") != std::string::npos;
  auto kept = std::make_shared<const ReceiptOptions>(options);
  return [base, trailer, unavailable, incomplete_context, kept](const std::string& prompt, bool sent) {
    try {
      bool quoted = kept->owner_text.find(trailer) != std::string::npos;
      for (const auto& carried : kept->carried_context) {
        if (carried && carried->find(trailer) != std::string::npos) quoted = true;
      }
      const bool present = count_occurrences(delivered_content(prompt), trailer) == 1 && !quoted;
      Json row = base;
      row["block_present"] = present;
      row["complete"] = sent && present && !unavailable && !incomplete_context;
      row["submission"] = sent ? "submitted" : "failed";
      daemon_log("request delivery " +
                 platform::json::dumps(row, {.item_separator = ",", .key_separator = ":", .sort_keys = true}));
    } catch (...) {
      // A receipt never disturbs the submission it reports on.
    }
  };
}

bool switch_on(std::string_view profile) {
  for (const auto& record : profiles::list_profiles()) {
    if (record.slug == profile) return record.request_router == true;
  }
  return false;
}

std::string bounded_recent(const nlohmann::ordered_json& rows, std::size_t limit) {
  if (!rows.is_array()) return "";
  std::vector<std::string> kept;
  std::size_t used = 0;
  for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
    if (!row->is_object()) continue;
    auto field = [&](const char* key) {
      auto found = row->find(key);
      if (found == row->end()) return std::string();
      return found->is_string() ? found->get<std::string>() : found->dump();
    };
    std::string line = field("role") + ": " + field("text");
    std::size_t cost = line.size() + (kept.empty() ? 0 : 1);
    if (used + cost > limit) break;
    used += cost;
    kept.push_back(std::move(line));
  }
  std::string out;
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
    if (!out.empty()) out += "\n";
    out += *line;
  }
  return out;
}

nlohmann::ordered_json _down() {
  nlohmann::ordered_json record = {{"readiness", "unavailable"}, {"kind", nullptr},       {"targets", nullptr},
                                   {"concerns", nullptr},        {"confidence", nullptr}, {"reason", nullptr}};
  return {{"record", record}, {"block", UNAVAILABLE_BLOCK}, {"called", false}, {"skipped", "unavailable"}};
}

namespace {
nlohmann::ordered_json skipped(std::string_view why) {
  return {{"record", nullptr}, {"block", ""}, {"called", false}, {"skipped", why}};
}
}  // namespace

std::pair<std::optional<std::string>, nlohmann::ordered_json> prepend(const std::optional<std::string>& text,
                                                                      const PrependOptions& options) {
  if (options.group) return {text, skipped("group")};
  if (text && text->starts_with('/')) return {text, skipped("command")};
  if (!switch_on(options.profile)) return {text, skipped("off")};
  return {text, _down()};
}

namespace {

std::mutex& seam_lock() {
  static std::mutex lock;
  return lock;
}
PackPreparer& pack_preparer() {
  static PackPreparer preparer;
  return preparer;
}
ConcernFormLookup& concern_lookup() {
  static ConcernFormLookup lookup;
  return lookup;
}

OptionalPath file_or_none(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

}  // namespace

std::tuple<OptionalPath, OptionalPath, OptionalPath> _catalog_paths(const OptionalPath& working_dir) {
  if (!working_dir) return {};
  return {file_or_none(*working_dir / ".tarnix" / "node.yml"), file_or_none(*working_dir / "organs.yml"),
          file_or_none(*working_dir / ".tarnix" / "request-routes.yml")};
}

std::optional<std::string> _concern_form(const std::string& node, const Json& partition) {
  ConcernFormLookup lookup;
  {
    std::lock_guard guard(seam_lock());
    lookup = concern_lookup();
  }
  return lookup ? lookup(node, partition) : std::nullopt;
}

OptionalPath _concerns_path() {
  auto home = nodes::tarnix_home();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / "request-concerns.json";
}

Json _host_context(std::string_view profile, std::string_view node) {
  return Json{{"bot_slug", std::string(profile)}, {"seated_node", std::string(node)}};
}

std::pair<JsonPtr, JsonPtr> prepare_pack(const OptionalPath& node_file, const OptionalPath& organs_file,
                                         const OptionalPath& routes_file, const OptionalPath& concerns_file,
                                         const PackOptions& options) {
  PackPreparer preparer;
  {
    std::lock_guard guard(seam_lock());
    preparer = pack_preparer();
  }
  if (!preparer) throw std::runtime_error("the request classifier is not available");
  return preparer(node_file, organs_file, routes_file, concerns_file, options);
}

PackPreparer install_pack_preparer(PackPreparer preparer) {
  std::lock_guard guard(seam_lock());
  std::swap(pack_preparer(), preparer);
  return preparer;
}

ConcernFormLookup install_concern_form_lookup(ConcernFormLookup lookup) {
  std::lock_guard guard(seam_lock());
  std::swap(concern_lookup(), lookup);
  return lookup;
}

}  // namespace vardeko::request_router_host
