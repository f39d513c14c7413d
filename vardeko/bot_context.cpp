#include "vardeko/bot_context.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "vardeko/addons.hpp"
#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/mcp.hpp"
#include "vardeko/learning.hpp"

namespace vardeko::bot_context {
namespace {

using Result = std::pair<std::string, bool>;

void log_info(const std::string& line) {
  std::cerr << "[" << LOGGER_NAME << "] " << line << std::endl;
}

Result omit(std::string_view profile, std::string_view reason) {
  log_info("bot vadavuru omitted profile=" + std::string(profile) + " reason=" + std::string(reason));
  return {std::string(), false};
}

bool nonempty(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

platform::env::Environment _env(const std::optional<std::string>& home) {
  // Bot tokens never reach a child, whatever the bridge itself was started with.
  platform::env::Environment env = bot_credentials::sanitize_environment();
  env.erase("TARNIX_SHARED_NODE");
  env.erase("TARNIX_NODE_SESSION");
  if (nonempty(home)) env["TARNIX_HOME"] = *home;
  return env;
}

Result load_vadavuru(const VadavuruRequest& request) {
  const std::string seat = nonempty(request.seat_ref) ? "remote" : "local";
  if (!nonempty(request.home)) return omit(request.profile, "no-home");
  std::string key;
  try {
    key = addons::_bot_key(request.profile, request.channel);
  } catch (const std::exception&) {
    return omit(request.profile, "bad-key");
  }
  const std::string program = nonempty(request.tarnix_bin) ? *request.tarnix_bin : config::TARNIX_BIN();

  platform::process::RunResult result;
  try {
    // The tool gets no standard input (a command's own input is not its to
    // read) and a process group of its own, so that a run past the limit is
    // killed together with anything it started.
    result = platform::process::run({
        .argv = {program, "bot", "vadavuru", "--bot", key, "--seat", seat, "--json"},
        .env = _env(request.home),
        .new_process_group = true,
        .timeout = std::chrono::milliseconds(static_cast<long long>(std::ceil(VADAVURU_TIMEOUT_S * 1000))),
        .grace = std::chrono::milliseconds(0),
    });
  } catch (const platform::process::SpawnError& error) {
    return omit(request.profile, error.error_number() == ENOENT ? "missing-binary" : "oserror");
  }
  if (result.timed_out) return omit(request.profile, "timeout");

  const std::string out = platform::utf8::to_valid(result.out);
  const std::string err = platform::utf8::to_valid(result.err);
  if (!result.status.success()) {
    return omit(request.profile, learning::MISSING_VERB().search(err + out) ? "missing-verb" : "nonzero");
  }
  const std::string body = config::_trim(out);
  if (body.empty()) return omit(request.profile, "empty");

  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object()) return omit(request.profile, "bad-json");
  auto text = reply.find("text");
  auto record = reply.find("record");
  if (text == reply.end() || record == reply.end()) return omit(request.profile, "bad-json");
  if (!text->is_string() || !record->is_boolean()) return omit(request.profile, "bad-json");
  std::string vadavuru = text->get<std::string>();
  bool recorded = record->get<bool>();
  if (recorded && vadavuru.empty()) return omit(request.profile, "empty");

  log_info("bot vadavuru profile=" + request.profile + " seat=" + seat + " bytes=" + std::to_string(vadavuru.size()));
  return {std::move(vadavuru), recorded};
}

}  // namespace vardeko::bot_context
