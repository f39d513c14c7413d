#pragma once
// Local Telegram Bot API servers: a bot profile talks either to the cloud Bot
// API or to a server on this machine's loopback interface, told apart by the
// profile's API base.
#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/config/transport.hpp"
#include "vardeko/errors.hpp"

namespace vardeko::local_api {

// Invalid use of a local Bot API server; the message is meant for the user.
class LocalApiError : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr std::string_view NOT_TEXT_MESSAGE = "local API base must be a loopback http URL";
inline constexpr std::string_view LOOPBACK_FORM_MESSAGE =
    "local API base must be http://127.0.0.1:<port> or http://localhost:<port>";
inline constexpr std::string_view PORT_RANGE_MESSAGE = "local API port must be from 1 to 65535";

// The cloud Bot API base; the same one the Telegram client uses.
inline constexpr std::string_view CLOUD_BASE = config::API_BASE;

// The canonical base of a bot profile: none for no base, a blank one or the
// cloud base (surrounding white space and trailing slashes aside); else
// "http://<127.0.0.1 or localhost>:<port 1..65535 without leading zeros>".
// Anything else raises LocalApiError.
std::optional<std::string> normalize_api_base(std::optional<std::string_view> value);
// The same for a value read from JSON: null is no base, a value that is not
// text is refused with NOT_TEXT_MESSAGE. (A template so that text arguments
// never find this overload.)
template <typename Json>
  requires std::same_as<Json, nlohmann::ordered_json>
std::optional<std::string> normalize_api_base(const Json& value);

// `text` without leading and trailing Unicode white space.
std::string _strip_space(std::string_view text);

// --- Transfer limits ---------------------------------------------------------

// The largest file that moves through a local Bot API server either way.
inline constexpr long long LOCAL_MAX_BYTES = 2097152000;

// The byte limits of one bot's transfers.
struct TransferCaps {
  long long download = 0;  // largest attachment fetched from a chat
  long long upload = 0;    // largest single file sent
  long long photo = 0;     // largest image sent as a photo
  long long outbox = 0;    // largest total of one turn's outbox

  bool operator==(const TransferCaps&) const = default;
};

// LOCAL_MAX_BYTES everywhere for a local server; else the configured cloud
// limits (MAX_DOWNLOAD_BYTES, MAX_UPLOAD_BYTES, MAX_PHOTO_BYTES,
// MAX_OUTBOX_BYTES).
TransferCaps caps_for(bool local);

// --- Jailed downloads ----------------------------------------------------------
// A local server in local mode answers getFile with an absolute path on this
// machine; only a regular file strictly inside its data folder is read.

inline constexpr std::string_view NOT_LOCAL_MODE_MESSAGE = "the local server is not in local mode";
inline constexpr std::string_view OUTSIDE_DATA_DIR_MESSAGE = "refusing a file outside the local bot server data directory";
inline constexpr std::string_view FILE_MISSING_MESSAGE = "local bot server file is missing";

// STATE_DIR/bot-api/data; neither created nor resolved.
std::filesystem::path data_dir();
// Whether `path` lies strictly inside `root`, both already resolved.
bool _inside(const std::filesystem::path& path, const std::filesystem::path& root);
// The resolved path of the file the server reported: LocalApiError
// NOT_LOCAL_MODE_MESSAGE for a path not starting with "/",
// OUTSIDE_DATA_DIR_MESSAGE when it resolves outside the resolved data folder
// (`data_root`, or data_dir()), FILE_MISSING_MESSAGE when it is no regular
// file.
std::filesystem::path jailed_download(std::string_view file_path,
                                      const std::optional<std::filesystem::path>& data_root = std::nullopt);

// --- Private upload temporaries -------------------------------------------------
// Bytes handed to a local server by path are staged below
// STATE_DIR/bot-api/tmp, either as a loose "upload-..." file or as one file in
// an "upload-<32 hex>" folder of mode 0700. Only such files may be given to
// the server to read.

inline constexpr std::string_view _UPLOAD_TEMP_PREFIX = "upload-";

// STATE_DIR/bot-api/tmp; nothing is created or resolved.
std::filesystem::path _private_upload_root();
// The one or two names of `path` below the upload root; LocalApiError for a
// path with "..", outside the root, or of neither shape.
std::vector<std::string> _private_temp_parts(const std::filesystem::path& path);
// Whether `path` names an existing private temporary: a regular file with one
// link, owned by this user, in the upload area reached without following
// symbolic links. Never creates anything; every refusal is false.
bool is_private_upload_temp(const std::filesystem::path& path);

}  // namespace vardeko::local_api
