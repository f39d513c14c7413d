#include "vardeko/bot_settings/catalog.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/unicode.hpp"

namespace vardeko::bot_settings {

using nlohmann::ordered_json;
using NameMap = std::map<std::string, std::string, std::less<>>;

// --- The catalog ------------------------------------------------------------------

const ordered_json& PRODUCT_DEFAULTS() {
  static const ordered_json defaults = [] {
    ordered_json d = ordered_json::object();
    d["harness"] = "claude";
    d["claude.model"] = "opus";
    d["claude.effort"] = "high";
    d["codex.model"] = "gpt-6.1-sol";
    d["codex.effort"] = "xhigh";
    d["opencode.model"] = "glm-5.3";
    d["opencode.effort"] = "default";
    d["opencode.provider"] = "";
    d["orv.model"] = "sonnet";
    d["orv.effort"] = "medium";
    d["orv.provider"] = "";
    d["grok.model"] = "grok-4.7";
    d["grok.effort"] = "medium";
    d["stream"] = "concise";
    d["stream.qim"] = false;
    d["timeout.idle-seconds"] = 10800;  // three hours
    d["timeout.max-seconds"] = 10800;
    d["ack.mode"] = "off";
    d["ack.model"] = "google/gemini-2.5-flash-lite";
    d["ack.judge"] = "anthropic/claude-haiku-4.5";
    d["intake"] = "auto";
    d["done"] = false;
    d["voice.echo"] = false;
    d["context.warn"] = true;
    d["transcript.warn"] = true;
    d["handoff"] = "instant";
    return d;
  }();
  return defaults;
}

const std::vector<std::string>& preference_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& item : PRODUCT_DEFAULTS().items()) k.push_back(item.key());
    return k;
  }();
  return keys;
}

const std::vector<std::string>& bot_keys() {
  static const std::vector<std::string> keys = {
      "daemon.restart-echo", "voice.keep",         "lock.relock-new", "lock.relock-restart",
      "lock.relock-node",    "lock.relock-thread", "name",            "start.node",
  };
  return keys;
}

std::optional<std::string> catalog_key(std::string_view token) {
  // Folded once: the keys are lower-case ASCII, but a token may reach one
  // only through full folding (the long s folds to "s").
  static const std::vector<std::pair<std::string, std::string>> folded = [] {
    std::vector<std::pair<std::string, std::string>> f;
    for (const auto* list : {&preference_keys(), &bot_keys()}) {
      for (const auto& key : *list) f.emplace_back(platform::unicode::casefold(key), key);
    }
    return f;
  }();
  std::string wanted = platform::unicode::casefold(token);
  for (const auto& [fold, key] : folded) {
    if (fold == wanted) return key;
  }
  return std::nullopt;
}

bool _bool_key(std::string_view key) {
  static const std::set<std::string, std::less<>> keys = {
      "done",         "transcript.warn", "lock.relock-restart", "voice.keep",
      "lock.relock-node", "context.warn", "daemon.restart-echo", "voice.echo",
      "lock.relock-new",  "lock.relock-thread", "stream.qim",
  };
  return keys.find(key) != keys.end();
}

const std::set<std::string, std::less<>>& OBSERVATION_IGNORED() {
  static const std::set<std::string, std::less<>> keys = {"transcript.warn", "context.warn", "voice.echo"};
  return keys;
}

const NameMap& LAYER_BUCKET() {
  static const NameMap buckets = {{"default", "defaults"}, {"required", "required"}, {"bot", "bot"}};
  return buckets;
}

const NameMap& SOURCE_LABELS() {
  static const NameMap labels = {
      {"required", "Required by owner"}, {"personal", "Your choice"},          {"default", "Bot default"},
      {"installation", "Installation default"}, {"product", "Product default"},
  };
  return labels;
}

// --- Names of the one-value files older versions kept ---------------------------

const NameMap& HARNESS_EFFORT_FILE() {
  static const NameMap files = {{"claude", "effort"},
                                {"codex", "codex-effort"},
                                {"opencode", "opencode-effort"},
                                {"orv", "orv-effort"},
                                {"grok", "grok-effort"}};
  return files;
}

const NameMap& HARNESS_MODEL_FILE() {
  static const NameMap files = {{"claude", "model"},
                                {"codex", "codex-model"},
                                {"opencode", "opencode-model"},
                                {"orv", "orv-model"},
                                {"grok", "grok-model"}};
  return files;
}

const NameMap& PROVIDER_FILE() {
  static const NameMap files = {{"opencode", "opencode-provider"}, {"orv", "orv-provider"}};
  return files;
}

const NameMap& RELOCK_FILE() {
  static const NameMap files = {{"lock.relock-new", "relock-on-new"},
                                {"lock.relock-restart", "relock-on-restart"},
                                {"lock.relock-node", "relock-on-node-switch"},
                                {"lock.relock-thread", "relock-on-thread-switch"}};
  return files;
}

const NameMap& STREAM_V1() {
  static const NameMap words = {{"concise", "summary"}, {"measured", "concise"}};
  return words;
}

const std::vector<std::string>& FINGERPRINT_PROFILE_FILES() {
  static const std::vector<std::string> files = {"context-warn",    "decision-show-effort", "decision-show-model",
                                                 "qim-show-effort", "qim-show-model",       "restart-echo"};
  return files;
}

namespace {

// The distinct names of `fixed` and of the given maps' values, sorted; with
// `pinned`, each effort and model file also with "-pinned" after it.
std::vector<std::string> sorted_names(std::initializer_list<std::string_view> fixed,
                                      std::initializer_list<const NameMap*> maps, bool pinned) {
  std::set<std::string> names(fixed.begin(), fixed.end());
  for (const NameMap* map : maps) {
    for (const auto& [key, file] : *map) names.insert(file);
  }
  if (pinned) {
    for (const NameMap* map : {&HARNESS_EFFORT_FILE(), &HARNESS_MODEL_FILE()}) {
      for (const auto& [key, file] : *map) names.insert(file + "-pinned");
    }
  }
  return {names.begin(), names.end()};
}

}  // namespace

const std::vector<std::string>& FINGERPRINT_USER_FILES() {
  static const std::vector<std::string> files = sorted_names(
      {"ack", "harness", "idle-timeout", "intake", "qim-done", "max-timeout", "stream", "stream-qim", "stream-vocab"},
      {&HARNESS_EFFORT_FILE(), &HARNESS_MODEL_FILE(), &PROVIDER_FILE()}, true);
  return files;
}

const std::vector<std::string>& FINGERPRINT_ROOT_FILES() {
  static const std::vector<std::string> files =
      sorted_names({"ack", "harness", "stream", "stream-vocab"}, {&HARNESS_EFFORT_FILE(), &HARNESS_MODEL_FILE()}, false);
  return files;
}

// --- SettingsError ------------------------------------------------------------------

struct SettingsError::Details {
  std::string code;
  ordered_json fields;
  std::exception_ptr cause;
};

SettingsError::SettingsError(std::string code, const std::string& message)
    : SettingsError(std::move(code), message, ordered_json::object()) {}

SettingsError::SettingsError(std::string code, const std::string& message, const ordered_json& fields,
                             std::exception_ptr cause)
    : std::runtime_error(message),
      details_(std::make_shared<const Details>(
          Details{std::move(code), fields.is_object() ? fields : ordered_json::object(), std::move(cause)})) {}

const std::string& SettingsError::code() const noexcept { return details_->code; }

const ordered_json& SettingsError::fields() const noexcept { return details_->fields; }

std::exception_ptr SettingsError::cause() const noexcept { return details_->cause; }

// --- Actor -------------------------------------------------------------------------

bool Actor::allows(std::string_view scope) const {
  if (scope == "personal") return kind == "telegram-member" || kind == "telegram-owner";
  if (scope == "default" || scope == "required" || scope == "bot") {
    return kind == "local-admin" || kind == "telegram-owner";
  }
  return false;
}

// --- The reply envelope ---------------------------------------------------------

ordered_json envelope(bool ok, std::string_view code, std::string_view message) {
  return envelope(ok, code, message, nullptr, nullptr);
}

ordered_json envelope(bool ok, std::string_view code, std::string_view message, const ordered_json& data) {
  return envelope(ok, code, message, data, nullptr);
}

ordered_json envelope(bool ok, std::string_view code, std::string_view message, const ordered_json& data,
                      const ordered_json& fields) {
  ordered_json reply = ordered_json::object();
  reply["contract_version"] = CONTRACT_VERSION;
  reply["ok"] = ok;
  reply["code"] = std::string(code);
  reply["message"] = std::string(message);
  reply["data"] = ok ? data : ordered_json(nullptr);
  if (fields.is_object() && !fields.empty()) reply["fields"] = fields;
  return reply;
}

// --- Per-thread context values ----------------------------------------------------

const Outside*& _outside() {
  thread_local const Outside* value = nullptr;
  return value;
}

std::vector<ExperienceChange>*& _experience_sink() {
  thread_local std::vector<ExperienceChange>* value = nullptr;
  return value;
}

}  // namespace vardeko::bot_settings
