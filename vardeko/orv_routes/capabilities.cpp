#include "vardeko/orv_routes/capabilities.hpp"
#include "vardeko/orv_routes/catalog.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/harness.hpp"

namespace vardeko::orv_routes {
namespace {

std::mutex& cache_lock() {
  static std::mutex lock;
  return lock;
}

std::map<Identity, nlohmann::ordered_json>& cache() {
  static std::map<Identity, nlohmann::ordered_json> entries;
  return entries;
}

std::string contract_message(std::string_view executable) {
  return "This ORV binary cannot read SDK authentication routes. Update the program selected by /harness (`" +
         std::string(executable) + "`). The selected payment route was kept.";
}

bool exactly_true(const nlohmann::ordered_json& map, const char* key) {
  auto it = map.find(key);
  return it != map.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string program() {
  auto found = config::resolve_harness_bin("orv");
  if (!found || !found->path || found->path->empty()) throw RouteError(std::string(NOT_INSTALLED));
  return *found->path;
}

Identity _identity(std::string_view program) {
  std::string given(program);
  char resolved[PATH_MAX];
  if (::realpath(given.c_str(), resolved) == nullptr) throw RouteError(std::string(PROGRAM_UNAVAILABLE));
  struct stat st {};
  if (::stat(resolved, &st) != 0) throw RouteError(std::string(PROGRAM_UNAVAILABLE));
  std::int64_t mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return {resolved, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size), mtime_ns};
}

nlohmann::ordered_json _query(std::string_view executable, const std::vector<std::string>& args) {
  validate_launch_args(executable, args);
  std::vector<std::string> argv{std::string(executable)};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--json");
  std::optional<nlohmann::ordered_json> document;
  try {
    auto result = platform::process::run({.argv = argv,
                                          .env = config::harness_child_env(),
                                          .stderr_mode = platform::process::Stdio::pipe,
                                          .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(TIMEOUT),
                                          .grace = std::chrono::milliseconds(0)});
    if (!result.timed_out && result.status.code == 0) {
      auto parsed = nlohmann::ordered_json::parse(platform::utf8::to_valid(result.out), nullptr, false);
      if (!parsed.is_discarded()) document = std::move(parsed);
    }
  } catch (const platform::process::SpawnError&) {
    // A program that cannot start answers nothing.
  }
  if (document && document->is_object()) {
    auto version = document->find("schemaVersion");
    if (version != document->end() && version->is_number_integer() && version->get<long long>() == 1) {
      return *document;
    }
  }
  throw RouteError(contract_message(executable));
}

nlohmann::ordered_json capabilities(std::string_view executable) {
  std::string target = executable.empty() ? program() : std::string(executable);
  Identity identity = _identity(target);
  {
    std::lock_guard guard(cache_lock());
    auto hit = cache().find(identity);
    if (hit != cache().end()) return hit->second;
  }
  nlohmann::ordered_json document = _query(target, {"capabilities"});
  auto map = document.find("capabilities");
  if (map == document.end() || !map->is_object() || !exactly_true(*map, "sdkRun") || !exactly_true(*map, "routes") ||
      !exactly_true(*map, "structuredInput") || !exactly_true(*map, "toolsets")) {
    throw RouteError(std::string(LACKS_SDK_ROUTES));
  }
  std::lock_guard guard(cache_lock());
  std::erase_if(cache(), [&](const auto& entry) {
    return std::get<0>(entry.first) == std::get<0>(identity) && entry.first != identity;
  });
  cache()[identity] = document;
  return document;
}

void _clear_capability_cache() {
  std::lock_guard guard(cache_lock());
  cache().clear();
}

}  // namespace vardeko::orv_routes
