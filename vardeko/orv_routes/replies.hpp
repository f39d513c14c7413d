#pragma once
// The chat reply of a refused or failed turn on an orv route: the failure
// code, a bounded and masked text of the runtime, a local remedy where one
// exists, the sign-in hint of a credential failure, and the statement that
// the route choice was kept. Also the two probes that shape it: whether the
// route's program takes images, and whether the turn's session is empty.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/orv_routes/catalog.hpp"

namespace vardeko::orv_routes {

inline constexpr std::string_view ROUTE_KEPT = "The selected authentication route was kept.";

struct ErrorReplyOptions {
  std::optional<std::string> message{};
  bool sent_image = false;
  bool sent_file = false;
  bool images_disabled_flag = false;
  // true: the session has no assistant output; false: it has; none: unknown.
  std::optional<bool> empty_transcript = false;
};

// The complete reply of a failed orv turn for `code` on route `r`.
std::string error_reply(const std::optional<std::string>& code, const Route* r = nullptr,
                        const ErrorReplyOptions& options = {});

// A runtime error text as one safe line of at most 220 characters: web
// addresses removed, paths and tokens masked; "" when nothing telling is left.
std::string bound_orv_message(const std::optional<std::string>& text);

std::string _safe_code(const std::optional<std::string>& code);
std::string _strip_urls(std::string_view text);
std::optional<std::string> _local_clause(std::string_view code, bool sent_image, bool sent_file,
                                         bool images_disabled_flag, std::optional<bool> empty_transcript);
std::string _fallback_sentence(std::string_view code, std::optional<bool> empty_transcript);

// Whether the program (`executable`, else the route's, else the installed
// one) refuses image input for the model; false without evidence.
bool images_disabled(const Route& r, const std::optional<std::string>& model, std::string_view executable = {});

// true: the orv session exists and holds no assistant output; false: it holds
// some; none: that cannot be told. `db` none: the configured ORV_DB.
std::optional<bool> transcript_empty(const std::optional<std::string>& session_id,
                                     const std::optional<std::filesystem::path>& db = std::nullopt);
std::optional<bool> _assistant_result(const std::optional<std::string>& content);

}  // namespace vardeko::orv_routes
