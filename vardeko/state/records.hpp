#pragma once
// Per-lane records beside a principal's session ids: how the last Codex turn
// of a lane was interrupted (interruption.json) and the token usage the
// harness reported for the lane's session (usage.json). Both files map the
// lane's session key to one record and are changed only inside the
// principal's session transaction.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/errors.hpp"
#include "vardeko/state/core.hpp"
#include "vardeko/state/sessions.hpp"

namespace vardeko::agent {
struct AgentResult;
}

namespace vardeko::state {

// --- Interrupted-turn records ----------------------------------------------------

inline constexpr std::array<std::string_view, 4> INTERRUPTION_OUTCOMES{"uncertain", "model_capacity",
                                                                        "usage_limit", "generic_failure"};
inline constexpr std::array<std::string_view, 3> INTERRUPTION_WORK{"not_started", "unknown", "started"};

// A valid record: a notice id of 1 to 64 letters and digits, an outcome of
// INTERRUPTION_OUTCOMES and a work state of INTERRUPTION_WORK.
struct InterruptionRecord {
  std::string notice_id{};
  std::string outcome{};
  std::string work{};
  bool operator==(const InterruptionRecord&) const = default;
};

// interruption.json of the principal's root principal; creates nothing.
std::filesystem::path _interruption_file(const Principal* principal = nullptr);
// Lane key -> stored record (every JSON object kept as it is), in file order.
// A missing, unreadable or non-JSON file, or one of another shape, reads as
// an empty object; bytes that are not UTF-8 throw DecodeError.
nlohmann::ordered_json _load_interruptions(const Principal* principal = nullptr);
// The three valid members of a stored record, or none when any is invalid.
std::optional<InterruptionRecord> _clean_interruption(const nlohmann::ordered_json& value);
// The lane's valid record, or none. Takes no lock.
std::optional<InterruptionRecord> read_interruption(std::string_view node,
                                                    std::optional<std::string_view> harness = std::nullopt,
                                                    const LaneScope& scope = {});
// Stores {"notice_id", "outcome", "work"} for the lane inside the session
// transaction; a record that is not an object, or whose outcome or work is
// not valid, is ignored (no lock taken). A notice id that is not valid is
// replaced by a fresh one. A file whose bytes are not JSON is kept aside
// (`_keep_damaged`) and the new record written alone; a symbolic link in its
// place is refused. TimeoutError when the transaction is busy.
void write_interruption(std::string_view node, const nlohmann::ordered_json& record,
                        std::optional<std::string_view> harness = std::nullopt, const LaneScope& scope = {});
// Removes the lane's record inside the session transaction; writes nothing
// when the lane has none.
void clear_interruption(std::string_view node, std::optional<std::string_view> harness = std::nullopt,
                        const LaneScope& scope = {});
// After a Codex turn whose prompt reached the harness: a successful turn
// clears the lane's record, a failed one that brings an interruption stores
// it. Any other harness or a prompt never sent changes nothing.
void apply_codex_interruption(std::string_view node, const agent::AgentResult& result, std::string_view harness,
                              const LaneScope& scope = {});

// --- Usage records ---------------------------------------------------------------

// usage.json of the principal's root principal; creates nothing.
std::filesystem::path _usage_file(const Principal* principal = nullptr);
// Session key -> usage record (objects only), in file order; a missing or
// damaged file reads as an empty object.
nlohmann::ordered_json _load_usage(const Principal* principal = nullptr);
// The lane's usage record, or none. Takes no lock.
std::optional<nlohmann::ordered_json> read_usage(std::string_view node,
                                                 std::optional<std::string_view> harness = std::nullopt,
                                                 const LaneScope& scope = {});
// Stores `payload` as the lane's record inside the session transaction. A
// busy transaction, a file that must not be replaced and a failed write are
// logged and skipped; other errors reach the caller.
void write_usage(std::string_view node, const nlohmann::ordered_json& payload,
                 std::optional<std::string_view> harness = std::nullopt, const LaneScope& scope = {});
// Removes the lane's record inside the session transaction; writes nothing
// when the lane has none. Failures are handled as in write_usage.
void clear_usage(std::string_view node, std::optional<std::string_view> harness = std::nullopt,
                 const LaneScope& scope = {});

}  // namespace vardeko::state
