#pragma once
// The Telegram Bot API client of one bot token: what the module fixes when it
// is loaded (the token check, retry counts, the cloud host, media signatures)
// and the client's state.
#include <array>
#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/telegram/confirmations.hpp"
#include "vardeko/telegram/records.hpp"
#include "vardeko/telegram/transport.hpp"
#include "vardeko/voice/media.hpp"

namespace vardeko::telegram {

inline constexpr std::string_view NO_TOKEN_MESSAGE = "no bot token provided";
inline constexpr std::string_view MALFORMED_TOKEN_MESSAGE = "malformed bot token (expected '<digits>:<token>').";

// True when the whole of `token` is three or more ASCII digits (the bot's id),
// a colon, and twenty or more of A-Z, a-z, 0-9, "_" and "-"; nothing may come
// before or after, not even a line feed.
bool _token_matches(std::string_view token);

// Attempts at one HTML text chunk; a transient failure of any but the last is
// followed by a pause and the next attempt.
inline constexpr int HTML_SEND_ATTEMPTS = 3;
// The pause in seconds before another attempt after a transient failure.
inline constexpr double HTML_SEND_RETRY_DELAY = 1.5;
// Attempts at one multipart upload.
inline constexpr int UPLOAD_ATTEMPTS = 2;

// The host name of `api_base`, lower-cased; netfallback::HOST when the URL
// names none.
std::string _cloud_host_of(std::string_view api_base);
// The cloud Bot API endpoint's host: of config::API_BASE, or the network
// fallback's HOST. Only connections to it are pinned to an IPv4 address and
// reported to the network fallback.
const std::string& CLOUD_HOST();

// Leading bytes by which an image kind is named, tried in this order (WebP is
// told by its RIFF and WEBP markers).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> IMAGE_SIGNATURES = {{
    {"png", std::string_view("\x89PNG\r\n\x1a\n", 8)},
    {"jpeg", std::string_view("\xFF\xD8\xFF", 3)},
    {"gif", "GIF87a"},
    {"gif", "GIF89a"},
}};

// Leading bytes of a file read to sniff its media type.
inline constexpr std::size_t SNIFF_HEAD_BYTES = 512;

// Major brands of an MP4 file-type box ("ftyp" at bytes 4 to 7, the brand at 8
// to 11) that Telegram plays as sent; other videos are transcoded first.
inline constexpr std::array<std::string_view, 5> TELEGRAM_MP4_BRANDS = {"isom", "iso2", "mp41", "mp42", "avc1"};

// File-type brands of audio and still images: no video by the header.
inline constexpr std::array<std::string_view, 11> NON_VIDEO_FTYP_BRANDS = {
    "M4A ", "M4B ", "M4P ", "avif", "avis", "heic", "heix", "hevc", "hevx", "mif1", "msf1",
};

// File-name extensions (compared in lower case) that make a file a video when
// its leading bytes name neither an image nor a video.
inline constexpr std::array<std::string_view, 17> VIDEO_EXTENSIONS = {
    ".3g2", ".3gp", ".avi", ".m2ts", ".m2v", ".m4v", ".mkv",  ".mov", ".mp4",
    ".mpe", ".mpeg", ".mpg", ".ogv", ".qt",  ".ts",  ".webm", ".wmv",
};

// Seconds one ffmpeg run may take when a video is transcoded to MP4.
inline constexpr int FFMPEG_TIMEOUT = 60;

// The credential a client is bound to: a snapshot of four values of its
// profile, compared again before every request.
struct ProfileBinding {
  std::string slug{};
  std::optional<std::string> credential_id{};
  std::optional<profiles::JsonValue> credential{};  // the vault reference
  std::optional<std::string> generation{};

  bool operator==(const ProfileBinding&) const = default;
};

// Texts of the client's own refusals.
inline constexpr std::string_view REFUSED_URL_MESSAGE = "refusing non-https Telegram URL";
inline constexpr std::string_view LOCAL_DOWN_MESSAGE =
    "the local bot server is not running. Run vardeko bot-api status.";
inline constexpr std::string_view RETIRED_MESSAGE = "This Telegram client was retired.";
// "Bot profile '<slug>' is disabled."
std::string _disabled_message(std::string_view slug);
// "Bot profile '<slug>' has another credential now. Restart its bridge."
std::string _changed_credential_message(std::string_view slug);

// Attempts of one Bot API call of the kind "send"; a long poll gets one.
inline constexpr int SEND_TRIES = 3;
// The Retry-After pause when the header is missing or unreadable, and its
// bounds.
inline constexpr double RETRY_AFTER_DEFAULT = 1.0;
inline constexpr double RETRY_AFTER_MAX = 30.0;

// The pause in seconds that a 429 answer asks for in its Retry-After header,
// kept within 0 to 30 (30 for NaN and infinity); 1.0 without a readable one.
double _retry_after_seconds(const platform::http::HttpStatusError& error);

// The JSON value that a Bot API reply or a result is.
using Json = nlohmann::ordered_json;

// The truth of a reply value as Telegram's answers are read: null, false,
// zero and empty texts, lists and objects are false; everything else true.
bool _truthy(const Json& value);

struct TelegramClientOptions {
  // Socket time-out in seconds of every call that names none;
  // config::transport().HTTP_TIMEOUT when unset.
  std::optional<long long> timeout{};
  // Makes the HTTPS connections that are not pinned; none:
  // _default_https_connection.
  ConnectionMaker connection_maker{};
  // A local Bot API server's base; none (or the cloud base) for the cloud.
  std::optional<std::string> api_base{};
  // The clock of the pauses between attempts; none: the real one.
  const platform::Clock* clock{};
};

struct ApiOptions {
  // Seconds; none or 0: the client's own time-out.
  std::optional<double> socket_timeout{};
  // "poll" (getUpdates alone) or "send".
  std::string kind{"send"};
};

struct SendOptions {
  // The message every piece answers; none, 0 or below: no reply.
  std::optional<long long> reply_to_message_id{};
};

struct SendOnceOptions {
  double timeout = 3.0;  // seconds
};

// The line a refused HTML piece writes to standard error, before the error.
inline constexpr std::string_view HTML_REJECTED_LINE =
    "[vardeko.telegram] HTML parse rejected, sending stripped text: ";

// One file part of a multipart upload.
struct FilePart {
  std::string filename{};
  std::string content_type{};
  std::string data{};
};
// Field name and file part, in order.
using FileParts = std::vector<std::pair<std::string, FilePart>>;

struct MultipartOptions {
  std::optional<double> socket_timeout{};
  const voice_media::CancelSignal* cancel{};
};

inline constexpr std::string_view BOUNDARY_COLLISION_MESSAGE = "could not build a collision-free multipart boundary";

// A multipart/form-data body: the text fields, then the file parts, each in
// order, between `boundary` lines.
std::string _multipart_body(const FormFields& fields, const FileParts& files, std::string_view boundary);

// The socket time-out in seconds of an upload of `size` bytes: the larger of
// UPLOAD_TIMEOUT and HTTP_TIMEOUT, plus one second per whole 256 KiB beyond
// the first MiB, at most 300.
inline constexpr long long UPLOAD_TIMEOUT_FREE_BYTES = 1048576;
inline constexpr long long UPLOAD_TIMEOUT_STEP_BYTES = 262144;
inline constexpr long long UPLOAD_TIMEOUT_MAX = 300;
long long _upload_socket_timeout(long long size);

// Bot profile calls: limits and refusals.
inline constexpr std::size_t COMMAND_DESCRIPTION_MAX = 256;  // characters sent of a command's description
inline constexpr std::size_t BOT_NAME_MAX = 64;               // characters
inline constexpr std::size_t PROFILE_PHOTO_MAX_BYTES = 10485760;
inline constexpr std::string_view BOT_NAME_MESSAGE = "bot name must be 1\xE2\x80\x93" "64 characters";  // an en dash
inline constexpr std::string_view PROFILE_PHOTO_JPEG_MESSAGE = "profile photo must be a jpeg";
inline constexpr std::string_view PROFILE_PHOTO_SIZE_MESSAGE = "profile photo is too large";

struct PostOptions {
  std::string kind{"send"};
  // The cancellation of a voice delivery (sendVoice only).
  const voice_media::CancelSignal* cancel{};
};

// --- File transfer -------------------------------------------------------------

inline constexpr std::string_view MEDIA_BYTES_REQUIRED_MESSAGE = "media bytes are required";
inline constexpr std::string_view MEDIA_PATH_REFUSED_MESSAGE =
    "refusing to send a file by path that is not a private upload";
inline constexpr std::string_view VOICE_PREPARED_REQUIRED_MESSAGE = "prepared voice audio is required";
inline constexpr std::string_view VOICE_REPLY_ID_MESSAGE = "voice reply message id must be a positive integer";
inline constexpr std::string_view VOICE_TOPIC_ID_MESSAGE = "voice topic id must be a positive integer";
inline constexpr std::string_view VOICE_UNCERTAIN_MESSAGE =
    "voice delivery is uncertain; reconcile this operation before retrying";
inline constexpr std::string_view VOICE_NO_RECEIPT_MESSAGE =
    "voice delivery is uncertain: Telegram did not return a valid message.voice; reconcile before retrying";
inline constexpr std::string_view LARGE_LOCAL_COPY_NOTICE = "Copying a large file through the local bot server.";
inline constexpr std::string_view LOCAL_READ_FAILED_MESSAGE = "could not read the local file";
// "attachment is too large (<size> bytes > <limit> limit)"
std::string _declared_too_large_message(long long size, long long limit);
// "attachment exceeds the <limit>-byte limit"
std::string _exceeds_limit_message(long long limit);

// "png", "jpeg", "gif" or "webp" by the leading bytes; none otherwise.
std::optional<std::string> _image_kind(std::string_view head);
// A video by its leading bytes (an MP4 file-type box of a video brand,
// Matroska/WebM, AVI), or by a video extension of `path` when the bytes name
// no image.
bool _is_video(std::string_view head, const std::filesystem::path& path);
// A file name for `dest_dir`: the attachment's own name, else the last part
// of Telegram's file path, else the file id, reduced to the characters
// A-Z a-z 0-9 . _ - (others become "_"), never starting with a dot, at most
// 120 bytes; "file" when nothing is left.
std::string _safe_file_name(std::string_view file_id, std::string_view file_path,
                            const std::optional<std::string>& file_name);

struct MediaOptions {
  std::optional<std::string> caption{};
  // The file's content as the caller read it; what is uploaded.
  std::optional<std::string> data{};
};

struct PreparedVoiceOptions {
  std::optional<std::string> caption{};
  std::optional<long long> reply_to_message_id{};
  std::optional<long long> message_thread_id{};
  const voice_media::CancelSignal* cancel{};
};

struct SendVoiceOptions {
  std::optional<std::string> caption{};
  // The audio; read from the path when none.
  std::optional<std::string> data{};
  std::optional<long long> reply_to_message_id{};
  std::optional<long long> message_thread_id{};
  const voice_media::CancelSignal* cancel{};
};

struct DownloadOptions {
  std::optional<std::string> file_name{};
  // None: the download cap of the client's current server.
  std::optional<long long> max_bytes{};
  // Told of progress while a large file is copied from a local server.
  std::function<void(const std::string&)> notify{};
};

// The client of one bot token. It talks to the cloud Bot API, or to a local
// Bot API server on the loopback interface, over one kept connection for the
// long poll and one for everything else, and checks before every request
// that the credential it was bound to is still its profile's.
//
// Threads: one thread polls; any number send. Exchanges of one kind take
// turns on its connection; retire(), retarget() and close() may come from any
// thread and never wait for a request in progress (a connection in use is
// closed once its exchange ends).
class TelegramClient {
 public:
  // Checks the token (TelegramError NO_TOKEN_MESSAGE or
  // MALFORMED_TOKEN_MESSAGE, the token never trimmed) and the API base. Opens
  // no connection and sends nothing.
  explicit TelegramClient(std::string_view token, TelegramClientOptions options = {});
  ~TelegramClient();
  TelegramClient(const TelegramClient&) = delete;
  TelegramClient& operator=(const TelegramClient&) = delete;

  // --- construction, base and binding ---------------------------------------

  // The canonical local server base of `api_base`, or none for the cloud
  // endpoint; a refused base raises TelegramError with the refusal's message.
  static std::optional<std::string> _accept_api_base(const std::optional<std::string>& api_base);

  // The bot token, for the callers that must name the bot (discovery).
  const std::string& token() const { return _token; }
  // The digits before the token's first colon.
  long long bot_id() const;
  // The socket time-out of calls that name none.
  long long timeout() const { return _timeout; }
  std::optional<std::string> api_base() const;
  bool is_local() const;
  // Points the client at another base (refused: TelegramError, nothing
  // changes); a different base closes both connections first.
  void retarget(const std::optional<std::string>& api_base);
  std::string _service_base() const;
  // The service base, "/bot", the token, "/" and the method.
  std::string _method_url(std::string_view method) const;

  // Binds the client to the profile's current credential (the last binding
  // counts). Checks nothing now.
  void bind_profile(const profiles::Profile& profile);
  // Switches the client off for good and closes its connections.
  void retire();
  // Passes when the client may send: not retired (nor its parent), and when
  // bound, the profile exists, no credential operation of it is pending, it
  // is enabled and still holds the bound credential. Otherwise
  // ProfileBindingError (a CredentialError "unavailable"), or the profile
  // registry's or credential lifecycle's own error.
  void _check_profile_binding() const;

  // Run after each successful poll until it returns true, then dropped.
  void set_activation_callback(std::function<bool()> callback);

  // A second client of the same bot (token, time-out, connection maker, API
  // base, binding) whose requests fail whenever this client's would. It must
  // not outlive this client. Opens nothing.
  std::unique_ptr<TelegramClient> download_worker() const;

  // The guard of the streamed download in progress on this client, or none;
  // the connections this client opens meanwhile register with it.
  void _set_download_guard(DownloadGuard* guard) { _download_guard = guard; }

  // --- connections ------------------------------------------------------------

  // Connections this client has made.
  long long connect_count() const;
  // Closes both kept connections; the client stays usable.
  void close();
  // Closes and forgets the connection of `kind`, or of both when no kind (or
  // a kind without a slot) is named.
  void _drop_conn(std::optional<std::string_view> kind = std::nullopt);
  // The pinned IPv4 address for the cloud host; none for a local server or
  // another host.
  std::optional<std::string> _pin_for(const std::optional<std::string>& host) const;
  // A new unopened connection: pinned, plain HTTP to a local server, or from
  // the connection maker.
  std::shared_ptr<platform::http::Connection> _new_connection(const std::string& host,
                                                              std::optional<double> timeout,
                                                              std::optional<int> port = std::nullopt) const;
  // The kept connection of `kind` for this endpoint, made anew when the
  // endpoint (host, pinned address, local port) changed; its time-out is set.
  std::shared_ptr<platform::http::Connection> _ensure_conn(const std::string& host, double timeout,
                                                           std::string_view kind,
                                                           std::optional<int> port = std::nullopt);
  // HTTPS anywhere, or plain HTTP to this client's own local server.
  bool _url_allowed(const platform::http::ParsedUrl& parsed) const;
  // With a local server, a refused connection becomes TelegramError
  // LOCAL_DOWN_MESSAGE (with the refusal as its cause). Call it while
  // handling `exc`.
  void _local_down(const std::exception& exc) const;
  // Reports to the network fallback for the cloud host (not in local mode).
  void _watch_connect(const std::optional<std::string>& host, const std::exception& exc) const;
  void _watch_success(const std::optional<std::string>& host) const;
  // The binding check, then one exchange over the kept connection of `kind`
  // (timeout none: the client's own).
  BodyResponse _open_request(const PreparedRequest& request, std::optional<double> timeout = std::nullopt,
                             std::string_view kind = "send");
  // One exchange: refuses other URLs and every redirect, drops the kept
  // connection whenever its state is in doubt, throws HttpStatusError for a
  // status of 400 or above, SocketError (a protocol failure nested inside
  // one, too) or TransportError for a failed exchange.
  BodyResponse _keepalive_open(const PreparedRequest& request, double timeout, std::string_view kind = "send");

  // --- request core -------------------------------------------------------------

  // One Bot API call with form-encoded parameters; the reply's "result".
  Json _api(std::string_view method, const FormFields& params = {}, const ApiOptions& options = {});
  // A request under the retry rules: up to SEND_TRIES attempts (one for a
  // poll), repeated after a 429 once its pause has passed and after a
  // transient failure 1.5 s later; never after a 5xx.
  Json _post(const PreparedRequest& request, std::string_view method, std::optional<double> socket_timeout = {},
             const PostOptions& options = {});
  // One exchange, its reply checked; the typed errors of the family.
  Json _post_once(const PreparedRequest& request, std::string_view method, double timeout, std::string_view kind);

  // --- account, updates and chat members --------------------------------------

  // The bot's own profile (getMe): a JSON object.
  Json get_me();
  // Logs the bot out of the server it talks to (logOut).
  void log_out();
  // One long poll (getUpdates) on the "poll" connection: "timeout" (default
  // config POLL_TIMEOUT), then "offset" when given; one attempt, socket
  // time-out `timeout` + POLL_SOCKET_MARGIN.
  std::vector<Update> get_updates(std::optional<long long> offset = std::nullopt,
                                  std::optional<long long> timeout = std::nullopt);
  long long get_chat_member_count(long long chat_id);
  // The member's status; "left" for none, and for a restricted non-member.
  std::string get_chat_member_status(long long chat_id, long long user_id);

  // --- text ---------------------------------------------------------------------

  // Sends `text` in pieces (chunk_text, then Telegram HTML, cut again when
  // the HTML outgrows a message), each with the HTML-then-plain ladder; the
  // confirmations of the pieces, or the TelegramError that stopped the text
  // (earlier pieces stay delivered).
  std::vector<Json> send_message(long long chat_id, std::string_view text, const SendOptions& options = {});
  // The same as a report: the confirmed pieces and the error, never thrown
  // for a Bot API failure.
  TelegramSendReport send_message_report(long long chat_id, std::string_view text, const SendOptions& options = {});
  std::pair<std::vector<Json>, std::exception_ptr> _send_message_attempt(long long chat_id, std::string_view text,
                                                                         const SendOptions& options = {});
  // One piece: up to HTML_SEND_ATTEMPTS as HTML (pausing 1.5 s after a
  // transient failure); refused markup, or three transient failures, send it
  // once as plain text; any other failure is thrown.
  Json _send_html_chunk(long long chat_id, std::string_view html,
                        std::optional<long long> reply_to_message_id = std::nullopt);
  // One plain sendMessage, one exchange, no retries.
  Json send_once(long long chat_id, std::string_view text, const SendOnceOptions& options = {});
  // A chat action; a Bot API failure is ignored.
  void send_chat_action(long long chat_id, std::string_view action = "typing");

  // --- uploads and the bot's own profile ---------------------------------------

  // One Bot API call with a multipart/form-data body under a fresh random
  // boundary (TelegramError BOUNDARY_COLLISION_MESSAGE when two draws both
  // occur in the data), with the attempts of a "send" call.
  Json _api_multipart(std::string_view method, const FormFields& fields, const FileParts& files,
                      const MultipartOptions& options = {});
  // deleteMessage under DELETE_TIMEOUT; whether the result is truthy.
  bool delete_message(long long chat_id, long long message_id);
  // setMyCommands: "commands" as spaced JSON (descriptions cut to 256
  // characters), then "scope" (a command scope object) when given.
  void set_my_commands(const std::vector<std::pair<std::string, std::string>>& commands);
  void set_my_commands(const std::vector<std::pair<std::string, std::string>>& commands, const Json& scope);
  // deleteMyCommands, with "scope" only when given.
  void delete_my_commands();
  void delete_my_commands(const Json& scope);
  // setMyName after the name check (TelegramError BOT_NAME_MESSAGE for a
  // blank name or one above 64 characters, nothing sent); true only for a
  // result of true.
  bool set_my_name(std::string_view name, std::string_view language_code = "");
  // getMyName: the name, or empty text; TelegramError for a result that is
  // no object.
  std::string get_my_name(std::string_view language_code = "");
  // setMyProfilePhoto with a JPEG (refused before sending when it does not
  // start FF D8 FF or exceeds 10 MiB); true only for a result of true.
  bool set_my_profile_photo(std::string_view jpeg);

  // --- file transfer ---------------------------------------------------------------

  // Sends one file and returns Telegram's message record. The bytes go out
  // as a photo when they are a PNG, JPEG or GIF within the photo cap (on to
  // the other kinds when Telegram refuses the photo for its size or
  // content), as a video when they are one (on to a document when refused
  // as a video), else as a document. Without bytes, only a local server may
  // be given a private staged upload by path, which it reads itself.
  Json send_media(long long chat_id, const std::filesystem::path& path, const MediaOptions& options = {});
  // The note recorded when an image went out as a document because
  // Telegram refused it as a photo for its size; handed out once.
  std::optional<std::string> take_photo_size_notice();
  // Uploads checked voice audio with sendVoice (field "voice", the path's
  // file name, "audio/ogg") and accepts only a native voice message.
  // VoiceNotSubmitted when nothing reached Telegram (no audio, a bad reply
  // or topic id, cancelled, refused outright); VoiceDeliveryUnknown when the
  // outcome cannot be known.
  Json _send_prepared_voice(long long chat_id, const std::filesystem::path& path,
                            const voice_media::PreparedVoice* prepared, const PreparedVoiceOptions& options = {});
  // The same after reading (when no data is given) and checking the audio;
  // a refused check is VoiceNotSubmitted.
  Json send_voice(long long chat_id, const std::filesystem::path& path, const SendVoiceOptions& options = {});
  // Fetches a file into `dest_dir` (made with its parents, mode 0700) as a
  // new file of mode 0600 under a safe name that never replaces an existing
  // file; returns its path. Refuses a declared or actual size above the cap;
  // through a local server, only a file inside its data folder is copied.
  std::filesystem::path download_file(const std::string& file_id, const std::filesystem::path& dest_dir,
                                      const DownloadOptions& options = {});

 private:
  void _set_my_commands(const std::vector<std::pair<std::string, std::string>>& commands, const Json* scope);
  void _delete_my_commands(const Json* scope);
  std::mutex& _exchange_mutex(std::string_view kind);
  const platform::Clock& _clock_ref() const { return _clock ? *_clock : platform::real_clock(); }

  std::string _token;
  long long _timeout;
  ConnectionMaker _connection_maker;
  // Guards the kept connections, their keys and the count.
  mutable std::mutex _conns_mutex;
  std::map<std::string, std::shared_ptr<platform::http::Connection>, std::less<>> _conns;
  std::map<std::string, std::optional<std::string>, std::less<>> _conn_host;
  long long _connect_count = 0;
  // One exchange at a time per kind.
  std::mutex _poll_exchange;
  std::mutex _send_exchange;
  // Guards the base, the binding and the activation callback.
  mutable std::mutex _state_mutex;
  std::optional<std::string> _api_base;
  // A refusal that sent a photo as a document for its size, until handed out.
  std::optional<std::string> _photo_size_notice{};
  std::optional<ProfileBinding> _profile_binding{};
  // Set once and for good; read by requests on every thread.
  std::atomic<bool> _retired{false};
  // Run after each successful poll until it returns true, then dropped.
  std::function<bool()> _activation_callback{};
  std::atomic<DownloadGuard*> _download_guard{nullptr};
  const TelegramClient* _parent_client{};
  const platform::Clock* _clock{};
};

}  // namespace vardeko::telegram
