#include "vardeko/orv_routes/replies.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/regex.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/apierrors/excerpt.hpp"
#include "vardeko/apierrors/usage_limit.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/orv_routes/capabilities.hpp"

namespace vardeko::orv_routes {

namespace {

using Json = nlohmann::ordered_json;
using platform::regex::Regex;

constexpr std::size_t MESSAGE_LIMIT = 220;
constexpr std::string_view DEFAULT_SENTENCE = "ORV returned an unreadable or incomplete response. The turn failed.";

const std::map<std::string, std::string, std::less<>>& FALLBACK() {
  static const std::map<std::string, std::string, std::less<>> table{
      {"invalid_input", "ORV refused the turn input."},
      {"route_unavailable", "The selected ORV route is unavailable. Update ORV or select an enabled route."},
      {"model_unsupported", "The selected model is not supported on this route. Use /model to choose a supported model."},
      {"effort_unsupported",
       "The selected effort is not supported on this route. Use /effort to choose a supported level."},
      {"credential_missing", "This ORV route has no local credential."},
      {"auth_expired", "ORV could not renew this subscription login."},
      {"credential_unavailable", "ORV cannot read or update this route's local credential store."},
      {"tier_blocked", "The subscription tier refused inference on this route."},
      {"rate_limited", "The selected ORV route reached a provider limit. Try again later."},
      {"interrupted", "The ORV turn was interrupted."},
      {"storage_failed", "ORV could not save the session. The turn stopped."},
      {"configuration_invalid", "ORV settings are invalid."},
      {"runtime_start_failed", "ORV could not start. The turn stopped."},
      {"provider_failed", "The selected ORV provider failed. Try again later."},
  };
  return table;
}

const Regex& CODE_RE() {
  static const Regex re("[A-Za-z0-9_.:-]{1,80}");
  return re;
}
const Regex& SCHEME_URL_RE() {
  static const Regex re(R"re(\b(?:[a-z][a-z0-9+.-]*://|www\.|[a-z][a-z0-9+.-]*:)[^\s<>()"]+(?:\([^)\s]*\))?)re",
                        platform::regex::CASELESS);
  return re;
}
const Regex& HOST_PATH_RE() {
  static const Regex re(
      R"re((?:\b(?:[a-z0-9-]+\.)+[a-z]{2,}(?:/[^\s<>()"]*)(?:\?[^\s<>()"]*)?|\b(?:[a-z0-9-]+\.)+[a-z]{2,}\?[^\s<>()"]+|\b(?:\d{1,3}\.){3}\d{1,3}(?:/[^\s<>()"]+|\?[^\s<>()"]+))(?:\([^)\s]*\))?)re",
      platform::regex::CASELESS);
  return re;
}
const Regex& QUERY_TAIL_RE() {
  static const Regex re(R"((?:\s+\S+)+)");
  return re;
}
const Regex& WHITESPACE_RE() {
  static const Regex re(R"(\s+)");
  return re;
}
const Regex& MASKS_RE() {
  static const Regex re("<redacted>|<path>");
  return re;
}
const Regex& NOT_WORDS_RE() {
  static const Regex re(R"([\s\W_]+)");
  return re;
}

std::string collapse(std::string_view text) {
  std::string spaced = WHITESPACE_RE().replace(text, [](const auto&) { return std::string(" "); });
  std::size_t start = spaced.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  std::size_t end = spaced.find_last_not_of(' ');
  return spaced.substr(start, end - start + 1);
}

bool is_credential_code(std::string_view code) { return code == "credential_missing" || code == "auth_expired"; }

}  // namespace

std::string _strip_urls(std::string_view text) {
  std::string kept;
  std::size_t cursor = 0;
  SCHEME_URL_RE().for_each(text, [&](const platform::regex::Match& match) {
    if (match.start() < cursor) return;
    kept.append(text.substr(cursor, match.start() - cursor));
    std::size_t removal_end = match.end();
    std::string_view matched = match.str();
    if (!matched.empty() && std::string_view("?&=#").find(matched.back()) != std::string_view::npos) {
      if (auto tail = QUERY_TAIL_RE().match_at(text, match.end())) removal_end = tail->end();
    }
    cursor = removal_end;
  });
  if (cursor < text.size()) kept.append(text.substr(cursor));
  return HOST_PATH_RE().replace(kept, [](const auto&) { return std::string(" "); });
}

std::string _safe_code(const std::optional<std::string>& code) {
  std::string shown = collapse(_strip_urls(collapse(code.value_or(""))));
  return CODE_RE().full_match(shown) ? shown : std::string("unknown");
}

std::string bound_orv_message(const std::optional<std::string>& text) {
  std::string line = _strip_urls(collapse(text.value_or("")));
  line = apierrors::sanitize_excerpt(line);
  line = collapse(_strip_urls(line));
  if (platform::utf8::length(line) > MESSAGE_LIMIT) line = platform::utf8::prefix(line, MESSAGE_LIMIT);
  std::string telling = MASKS_RE().replace(line, [](const auto&) { return std::string(); });
  telling = NOT_WORDS_RE().replace(telling, [](const auto&) { return std::string(); });
  return telling.empty() ? std::string() : line;
}

std::optional<std::string> _local_clause(std::string_view code, bool sent_image, bool sent_file,
                                         bool images_disabled_flag, std::optional<bool> empty_transcript) {
  if (code == "configuration_invalid") {
    return std::string("Check the ORV configuration on this machine and correct the invalid settings.");
  }
  if (code == "runtime_start_failed") return std::string("Check the local ORV startup diagnostics before trying again.");
  if (code == "unsupported_input" && !sent_image && !sent_file) return std::string("No attachment was sent.");
  if (code == "unsupported_input" && sent_image && images_disabled_flag) {
    return std::string("This route cannot accept images.");
  }
  if (code == "context_overflow" && empty_transcript == true) {
    return std::string("This transcript is empty. /new does not fix it.");
  }
  return std::nullopt;
}

std::string _fallback_sentence(std::string_view code, std::optional<bool> empty_transcript) {
  if (code == "context_overflow") {
    return empty_transcript == false ? "ORV reported a context limit. /new starts a new conversation."
                                     : "ORV stopped this turn.";
  }
  if (code == "unsupported_input") return "ORV refused this turn's input.";
  auto it = FALLBACK().find(code);
  return it != FALLBACK().end() ? it->second : std::string(DEFAULT_SENTENCE);
}

std::string error_reply(const std::optional<std::string>& code, const Route* r, const ErrorReplyOptions& options) {
  if (auto evidence = apierrors::usage_limit_evidence({.code = code, .message = options.message})) {
    return apierrors::usage_limit_reply("orv", *evidence) + "\n" + std::string(ROUTE_KEPT);
  }
  const std::string shown = _safe_code(code);
  std::string text = bound_orv_message(options.message);
  if (text.empty()) text = _fallback_sentence(shown, options.empty_transcript);
  std::string reply = "\u26A0\uFE0F ORV " + shown + ": " + text;
  if (auto clause = _local_clause(shown, options.sent_image, options.sent_file, options.images_disabled_flag,
                                  options.empty_transcript)) {
    reply += "\n" + *clause;
  }
  if (r && is_credential_code(shown)) {
    reply += '\n';
    reply += login_hint(*r);
  }
  return reply + "\n" + std::string(ROUTE_KEPT);
}

bool images_disabled(const Route& r, const std::optional<std::string>& model, std::string_view executable) {
  Json document;
  try {
    std::string path(executable);
    if (path.empty() && r.executable) path = *r.executable;
    document = capabilities(path);
  } catch (const RouteError&) {
    return false;
  }
  auto caps_it = document.is_object() ? document.find("capabilities") : document.end();
  const Json& caps = document.is_object() && caps_it != document.end() ? *caps_it : document;
  if (!caps.is_object()) return true;
  auto images = caps.find("images");
  if (images == caps.end() || !images->is_boolean() || !images->get<bool>()) return true;
  // Per-model image support comes from the runtime's model catalog; without
  // a record there that says "unsupported", a reply never claims images are off.
  (void)model;
  return false;
}

std::optional<bool> _assistant_result(const std::optional<std::string>& content) {
  if (!content) return std::nullopt;
  std::string trimmed = collapse(*content);
  if (trimmed.empty() || trimmed == "null" || trimmed == "[]") return false;
  Json value = Json::parse(*content, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return std::nullopt;
  for (const auto& block : value) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    if (type == block.end() || !type->is_string()) continue;
    const std::string& kind = type->get_ref<const std::string&>();
    if (kind == "text") {
      auto text = block.find("text");
      if (text != block.end() && text->is_string() && !collapse(text->get_ref<const std::string&>()).empty()) {
        return true;
      }
    } else if (kind == "thinking" || kind == "tool_use" || kind == "image" || kind == "redacted_thinking") {
      return true;
    }
  }
  return false;
}

namespace {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

Statement prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return Statement(raw);
}

std::string file_uri(const std::filesystem::path& path) {
  static const std::string_view allowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/";
  std::string out = "file:";
  for (unsigned char c : path.string()) {
    if (allowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out + "?mode=ro";
}

}  // namespace

std::optional<bool> transcript_empty(const std::optional<std::string>& session_id,
                                     const std::optional<std::filesystem::path>& db) {
  if (!session_id || session_id->empty()) return true;
  const std::filesystem::path path = db ? *db : config::state_paths().ORV_DB;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  sqlite3* raw = nullptr;
  int opened = sqlite3_open_v2(file_uri(resolved).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, DbCloser> connection(raw);
  if (opened != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(raw, 1000);
  Statement known = prepare(raw, "SELECT 1 FROM sessions WHERE session_id = ?");
  if (!known) return std::nullopt;
  sqlite3_bind_text(known.get(), 1, session_id->c_str(), static_cast<int>(session_id->size()), SQLITE_TRANSIENT);
  if (sqlite3_step(known.get()) != SQLITE_ROW) return std::nullopt;
  Statement rows = prepare(raw, "SELECT content FROM messages WHERE session_id = ? AND role = ?");
  if (!rows) return std::nullopt;
  sqlite3_bind_text(rows.get(), 1, session_id->c_str(), static_cast<int>(session_id->size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(rows.get(), 2, "assistant", -1, SQLITE_STATIC);
  for (int step = sqlite3_step(rows.get()); step != SQLITE_DONE; step = sqlite3_step(rows.get())) {
    if (step != SQLITE_ROW) throw std::runtime_error(std::string("orv session database: ") + sqlite3_errmsg(raw));
    std::optional<std::string> content;
    if (sqlite3_column_type(rows.get(), 0) == SQLITE_TEXT) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(rows.get(), 0));
      content = std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), 0)));
    }
    std::optional<bool> result = _assistant_result(content);
    if (!result) return std::nullopt;
    if (*result) return false;
  }
  return true;
}

}  // namespace vardeko::orv_routes
