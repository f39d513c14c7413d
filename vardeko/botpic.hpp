#pragma once
// The bot picture command apart from the chat: the table of chats asked for
// a picture, the tests for a bare /pic and for an attachment that can be the
// picture, the preparation of a square JPEG with ffprobe and ffmpeg, the call
// that sets it as the bot's profile photo with its outcome codes, and the
// reply of every code.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vardeko::botpic {

inline constexpr long long MIN_SIDE = 200;
inline constexpr long long MAX_SIDE = 640;
inline constexpr double WAIT_SECONDS = 600;
inline constexpr double PREPARE_TIMEOUT = 30;
inline constexpr long long _MAX_JPEG = 10485760;
inline constexpr long long _MAX_PIXELS = 16777216;
inline constexpr long long _MAX_ALLOC = 268435456;

// A wait belongs to one person in one chat of one bot: (bot profile,
// conversation id, user id).
using WaitKey = std::tuple<std::string, std::string, std::string>;

// The armed /pic waits of one bot: key to expiry on the caller's clock.
class PicWaits {
 public:
  void arm(const WaitKey& key, double now);
  void clear(const WaitKey& key);
  // True while now is before the expiry; at or after it the entry goes.
  bool active(const WaitKey& key, double now);

 private:
  std::mutex _guard;
  std::map<WaitKey, double> _until;
};

// A refused picture; the message is the code: "large", "small", "prepare".
class PicRejected : public std::runtime_error {
 public:
  explicit PicRejected(std::string code) : std::runtime_error(code), code(std::move(code)) {}
  std::string code;
};

struct PicResult {
  std::string code{};  // "ok", "prepare", "unconfirmed", "busy", "refused"
  std::string detail{};

  bool operator==(const PicResult&) const = default;
};

// Whether the text is exactly the command /pic (any case, a bot mention and
// trailing slashes allowed).
bool bare(std::string_view text);
// "ok" for a photo, or a document of an accepted image type; else "bad-type".
std::string image_code(const std::optional<std::string>& kind, const std::optional<std::string>& mime);
// The chat reply of a picture code.
std::string user_reply(std::string_view code);

// Sets the JPEG through `write_photo`; every ordinary failure becomes a code.
PicResult apply(std::string_view jpeg, const std::function<void(std::string_view)>& write_photo);

struct PrepareOptions {
  // Seconds for both tool runs together.
  double timeout = PREPARE_TIMEOUT;
};

// A square JPEG of 200 to 640 pixels a side, cut from the middle of the
// image; PicRejected "large", "small" or "prepare". Operating-system errors
// of the work folder pass unchanged.
std::string prepare_jpeg(std::string_view data, const PrepareOptions& options = {});
// (crop side, output side) of a picture; PicRejected "prepare" or "small".
std::pair<long long, long long> output_side(long long width, long long height);
// The decoder limits both tool runs read their input under.
std::vector<std::string> _input_limits();

}  // namespace vardeko::botpic
