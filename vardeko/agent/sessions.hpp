#pragma once
// Which harness session a lane's next turn resumes, read from a finished
// run's outcome and last event, and the text an orv terminal event supplies.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/agent/records.hpp"
#include "vardeko/orv_routes/catalog.hpp"

namespace vardeko::agent {

// The session id any harness reported in its result event ("session_id",
// "thread_id", "sessionID", "sessionId", in that order), else `session_id`.
std::optional<std::string> _landed_session_id(const Outcome& outcome, const std::optional<std::string>& session_id);

// The orv session to keep after a run not stopped at the protocol level.
std::optional<std::string> _orv_persisted_session_id(const nlohmann::ordered_json* event,
                                                     const std::optional<std::string>& fallback);
// The orv session to keep after the bridge stopped the run at the protocol
// level; only events that carry the bridge's orv stamps count.
std::optional<std::string> _orv_protocol_session_id(const nlohmann::ordered_json* event,
                                                    const std::optional<std::string>& fallback);
// Chooses between the two orv rules; any other harness keeps `session_id`.
std::optional<std::string> _orv_exit_session_id(const Outcome* outcome, const std::optional<std::string>& session_id,
                                                std::string_view harness);

// The error text an orv terminal event supplies, trimmed; empty for none.
std::string _orv_supplied_terminal_text(const nlohmann::ordered_json& event);

struct CompatibilityReplyOptions {
  std::string fallback{};
  const orv_routes::Route* route_record = nullptr;
  bool sent_image = false;
  bool sent_file = false;
  bool images_disabled_flag = false;
  std::optional<bool> empty_transcript = false;
};

// The reply for a terminal orv event that asks the person to act: the
// runtime's own text (through the route's failure reply when the turn has a
// route, else bounded for the chat), or the fallback when it supplied none.
std::string _compatibility_terminal_reply(const nlohmann::ordered_json& event,
                                          const CompatibilityReplyOptions& options);

}  // namespace vardeko::agent
