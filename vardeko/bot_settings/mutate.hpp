#pragma once
// Changing a bot's settings: the one change operation every writer goes
// through (checks in a fixed order, one save under the store lock, operation
// ids answered from receipts kept in the settings record), the ownership
// check made at the moment of a change, the home folder recorded with the
// start node, and the personal-choice setters the rest of the bridge uses.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/bot_settings/catalog.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::bot_settings {

// Live receipts at which a bot refuses further changes carrying an operation id.
inline constexpr std::size_t MAX_RECEIPTS = 200;

// --- Change permissions ------------------------------------------------------------

// The catalog key an /admin token names (case-insensitive); SettingsError
// invalid_setting "That setting is not part of this bot." for anything else.
std::string _canonical_admin_key(const nlohmann::ordered_json& token);

// "owner" when the access registry, read now, makes the user the bot's owner
// (a live owner grant; on the default bot without any grant map, the
// installation owner); none for every other role and every doubt (unreadable
// registry, denied, paused, disabled, no user). Errors of the id check and of
// the registry reader pass through.
std::optional<std::string> _current_grant_role(std::string_view profile, std::optional<std::string_view> user_id);

// Refuses (forbidden) a "telegram-owner" actor who is not the bot's owner any
// more; other kinds pass unexamined.
void _require_current_owner(std::string_view profile, const Actor& actor);

// --- Mutation ---------------------------------------------------------------------

// Applies `changes` (a list of {"scope", "op", "key", "value"} maps) to the
// profile's settings as one unit and returns {"before", "keys", "revision"}.
// With a non-empty `idempotency` id, a repeat of the same request within a
// day returns the first result and writes nothing. Every refusal is a
// SettingsError and leaves the file as it was; lock and write failures pass
// through. Once the change is saved it is reported as made, even when the
// receipt's completion cannot be written afterwards.
nlohmann::ordered_json _mutate(std::string_view profile, const Actor& actor, const nlohmann::ordered_json& changes,
                               std::optional<std::string_view> idempotency = std::nullopt);

// Checks an "unset" change and brings its key to catalog spelling (a copy);
// every other change comes back as it was.
nlohmann::ordered_json _screen_change(const nlohmann::ordered_json& change, const Actor& actor);

// Refuses (invalid_request) an unset of a shared-layer entry that the record
// (nullptr: none) does not hold. Personal unsets are never refused.
void _refuse_unset_of_missing_layer(const nlohmann::ordered_json* record, const nlohmann::ordered_json& changes);

// The stored result of an earlier request with this operation id that is at
// most RECEIPT_TTL_SECONDS old; none when there is none or it expired.
// invalid_request "That operation id was already used." when the id's first
// receipt holds another request.
std::optional<nlohmann::ordered_json> _receipt_for(const nlohmann::ordered_json& record, std::string_view idempotency,
                                                   const nlohmann::ordered_json& changes);

// Keeps only the receipts younger than RECEIPT_TTL_SECONDS.
void _prune_receipts(nlohmann::ordered_json& record);

// After a bot-scope change of "start.node": records the desktop home folder
// in force as "start_node_home", or removes it when the node was removed or
// no home folder is known.
void _bind_start_node_home(nlohmann::ordered_json& record, const nlohmann::ordered_json& changes);

// Whether the bot's saved start node still belongs to the home folder in
// force (true when either is unknown; false when the store is unreadable).
// Paths are compared absolute and lexically normalized; links are not followed.
bool start_node_matches_home(std::string_view profile);

// Sets or removes one person's own choice, as that person (a member actor),
// without an operation id. Fails with whatever _mutate raises.
void assign_personal(std::string_view profile, const state::UserId& user_id, std::string_view key,
                     const nlohmann::ordered_json& value);
void clear_personal(std::string_view profile, const state::UserId& user_id, std::string_view key);

// Tests: the write that completes a receipt after its change was saved fails
// with an OSError of `error_number`, until the object ends.
class ScopedReceiptWriteFault {
 public:
  explicit ScopedReceiptWriteFault(int error_number = 28 /* ENOSPC */);
  ~ScopedReceiptWriteFault();
  ScopedReceiptWriteFault(const ScopedReceiptWriteFault&) = delete;
  ScopedReceiptWriteFault& operator=(const ScopedReceiptWriteFault&) = delete;

 private:
  int previous_;
};

}  // namespace vardeko::bot_settings
