#pragma once
// The credential operation journal, credential-operations.json beside
// profiles.json: every change of a bot profile's token is recorded there
// before anything else changes, and moves through its phases one durable
// write at a time, so that an operation cut off anywhere can be resumed from
// its record. The journal is read whole, checked, changed in memory and
// written back whole; callers hold the access registry transaction.
//
// Also here: the vault seen through one small interface (the bridge's
// Tarnix Secrets client, or a test's own vault), the operation id check,
// the result record of an operation, and the seams tests use to stop an
// operation between two of its steps.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/bot_credentials/bot_credentials.hpp"
#include "vardeko/profiles/profiles.hpp"

namespace vardeko::credential_lifecycle {

using Json = nlohmann::ordered_json;

// --- the vault --------------------------------------------------------------

// The four vault operations the lifecycle uses, with the meaning and errors
// of bot_credentials::TarnixSecretsProvider (every failure a CredentialError).
class Vault {
 public:
  virtual ~Vault() = default;
  virtual Json status(double timeout) const = 0;
  virtual std::string lookup(std::string_view credential_id, const Json& reference,
                             const bot_credentials::ValueOptions& options) const = 0;
  virtual void create(std::string_view credential_id, const Json& reference, std::string_view value,
                      const bot_credentials::ValueOptions& options) const = 0;
  virtual bool discard(std::string_view credential_id, const Json& reference,
                       const bot_credentials::ValueOptions& options) const = 0;
};

// The vault of the desktop product, through its `tarnix` tool.
class TarnixVault : public Vault {
 public:
  explicit TarnixVault(std::optional<std::string> expected_context = std::nullopt)
      : provider_(std::move(expected_context)) {}
  Json status(double timeout) const override;
  std::string lookup(std::string_view credential_id, const Json& reference,
                     const bot_credentials::ValueOptions& options) const override;
  void create(std::string_view credential_id, const Json& reference, std::string_view value,
              const bot_credentials::ValueOptions& options) const override;
  bool discard(std::string_view credential_id, const Json& reference,
               const bot_credentials::ValueOptions& options) const override;

 private:
  bot_credentials::TarnixSecretsProvider provider_;
};

// The given vault, or the Tarnix vault without an expected context.
const Vault& _provider(const Vault* provider);

// --- kinds, phases, texts ---------------------------------------------------

inline constexpr std::string_view FILE_NAME = "credential-operations.json";
inline constexpr std::string_view ACCESS_POLICY = "preserve_exact_existing_grants";
// The phases in which an operation's credential is bound to its profile.
bool _committed(std::string_view phase);

// What a report says about a journal that fails its checks.
inline constexpr std::string_view JOURNAL_REPAIR_MESSAGE =
    "The credential operation journal fails its checks. Correct the file, or set aside the records that "
    "cannot be read (a copy of the whole file is kept); token reads go on from the profile registry meanwhile.";

// The journal failed its checks: CredentialError "invalid_request" (its text
// the code's fixed sentence), carrying what was wrong for the report.
class JournalError : public bot_credentials::CredentialError {
 public:
  explicit JournalError(std::string problem)
      : CredentialError("invalid_request"), problem_(std::move(problem)) {}
  // Which check failed, and where (keys and field names only, never values).
  const std::string& problem() const { return problem_; }

 private:
  std::string problem_;
};

// --- the file -----------------------------------------------------------------

// profiles.json's folder joined with FILE_NAME.
std::filesystem::path _path();

// The whole journal, checked; the empty journal when there is no file.
// JournalError for everything else that is wrong. Takes no lock.
Json _read();

// Writes `data` durably: folder made 0700, an owner-only ".credentials-"
// temporary file synced and renamed over `path`, the folder synced. Sorted
// keys, two spaces of indentation, ASCII only, no final line break. File
// system errors reach the caller; no temporary file stays behind.
void _durable(const std::filesystem::path& path, const Json& data);

// _durable of the journal's path.
void _write(const Json& data);

// What the checks still accept of a journal that fails them: the records
// that pass alone, and the profiles of those that do not (their state is
// unknown). An unreadable file gives the empty journal and no profile.
struct Salvage {
  std::vector<std::string> doubtful_profiles{};
  std::vector<std::string> dropped{};  // "operations/<key>", "retained/<key>", "migrations", ...
  std::string problem{};
};
// `data` receives the journal that is kept.
Salvage _salvage(Json& data);

// Repairs a journal that fails its checks: the file's bytes are kept as
// "credential-operations.json.damaged-<UTC time>" and the journal is written
// again with what _salvage accepts. Answers {"repaired": false} for a sound
// journal, else {"repaired": true, "kept_copy": path, "dropped": [...]}.
// Callers hold the access registry transaction (repair_journal takes it).
Json repair_journal();

// --- ids and results ----------------------------------------------------------

// The canonical text of a UUID (36 characters, lower case, hyphenated) given
// in any usual form: either case, hyphens or none, braces, "urn:uuid:".
// CredentialError "invalid_request" for anything else.
std::string _id(std::string_view value);
std::string _id(const std::string& value);
std::string _id(const char* value);
std::string _id(const Json& value);

// The version-5 (SHA-1) name-based UUID of `name` in the namespace `root`
// (a canonical UUID), as canonical text.
std::string _uuid5(std::string_view root, std::string_view name);

// The result record of an operation: profile, credential_state,
// activation_state, operation_id, pending_cleanup, phase.
Json _result(const Json& op);

// A member of a JSON object, or null for a missing member or a non-object.
const Json& _member(const Json& object, std::string_view key);
// A text member, or "" when missing or not text.
std::string _text(const Json& object, std::string_view key);

// Whether two JSON values are equal, object members compared by key
// whatever their order (a document read back from a file has sorted keys).
bool _same(const Json& a, const Json& b);

// Whether two access documents are the same once normalised as the access
// registry stores them (a written document reads back with the members the
// writer adds); false when either fails the registry's checks.
bool _same_access(const Json& a, const Json& b);

// --- the profile registry as the operations use it ----------------------------

std::optional<profiles::Profile> _find(const profiles::Registry& registry, std::string_view slug);
// Replaces the profile of its slug, or appends it.
void _put(profiles::Registry& registry, const profiles::Profile& profile);
void _erase(profiles::Registry& registry, std::string_view slug);
// The stored form of a profile, null for none.
Json _stored(const std::optional<profiles::Profile>& profile);
// The profile of a stored form; CredentialError "conflict" when the form is
// not a profile.
profiles::Profile _profile_of(std::string_view slug, const Json& stored);

// --- seams for tests ----------------------------------------------------------

// Every step boundary of an operation calls this with the step's name
// ("save:prepared", "remove:stop_required", ...). A hook installed by a test
// may throw there to stand for the process ending at that moment.
void _checkpoint(std::string_view step);
class ScopedCheckpoint {
 public:
  explicit ScopedCheckpoint(std::function<void(std::string_view)> hook);
  ~ScopedCheckpoint();
  ScopedCheckpoint(const ScopedCheckpoint&) = delete;
  ScopedCheckpoint& operator=(const ScopedCheckpoint&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

// Every journal write fails with an OSError of `error_number` after its
// temporary file is written, until the object ends.
class ScopedJournalWriteFault {
 public:
  explicit ScopedJournalWriteFault(int error_number = 28 /* ENOSPC */);
  ~ScopedJournalWriteFault();
  ScopedJournalWriteFault(const ScopedJournalWriteFault&) = delete;
  ScopedJournalWriteFault& operator=(const ScopedJournalWriteFault&) = delete;

 private:
  int previous_;
};

}  // namespace vardeko::credential_lifecycle
