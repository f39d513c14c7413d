#include "vardeko/botpic.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "vardeko/agent/stream_util.hpp"
#include "vardeko/botname.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/errors.hpp"
#include "vardeko/telegram/errors.hpp"
#include "vardeko/voice/tools.hpp"

namespace vardeko::botpic {

namespace fs = std::filesystem;
namespace su = agent::stream_util;

namespace {

constexpr std::string_view JPEG_START = "\xFF\xD8\xFF";

const std::vector<std::pair<std::string_view, std::string_view>>& replies() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"ok", "Bot picture changed."},
      {"wait", "Send the photo now. One image, and no other caption."},
      {"usage", "Send one photo with the caption /pic, or send /pic and then the photo."},
      {"forbidden", "You don't have permission to change this bot's picture."},
      {"unavailable", "This command changes a Telegram bot picture."},
      {"album", "Send one photo, not an album."},
      {"bad-type", "Send one photo."},
      {"small", "That picture is too small. Use one that is at least 200 pixels on the shorter side."},
      {"prepare", "I could not prepare that picture."},
      {"large", "That picture is too large. The limit is 20 MB."},
      {"busy", "Telegram is busy. Wait a moment, then try again."},
      {"unconfirmed", "Telegram did not confirm the new picture."},
      {"cancelled", "That did not change the bot picture. Send one photo."},
      {"photos", "A photo collection is open. Finish it or send /stop, then use /pic."},
  };
  return table;
}
constexpr std::string_view REFUSED_TEXT = "Telegram refused that picture.";

const std::vector<std::string_view>& doc_types() {
  static const std::vector<std::string_view> types = {"image/jpeg", "image/jpg", "image/png", "image/webp"};
  return types;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}


using Deadline = std::chrono::steady_clock::time_point;

// Seconds left before the deadline; "prepare" when none are.
double _remaining(Deadline deadline) {
  double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
  if (left <= 0) throw PicRejected("prepare");
  return left;
}

// A run past its time is stopped and reaped; the refusal carries the
// time-out as its cause.
platform::process::RunResult _run(const std::vector<std::string>& argv, double timeout) {
  auto result = platform::process::run({
      .argv = argv,
      .new_process_group = true,
      .timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000)),
      .grace = std::chrono::milliseconds(500),
  });
  if (result.timed_out) {
    try {
      throw TimeoutError(argv.front() + " timed out");
    } catch (const TimeoutError&) {
      std::throw_with_nested(PicRejected("prepare"));
    }
  }
  return result;
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits beyond nine make a side no picture here can have.
long long side_of(std::string_view digits) {
  auto first = digits.find_first_not_of('0');
  if (first == std::string_view::npos) return 0;
  digits.remove_prefix(first);
  if (digits.size() > 9) return _MAX_PIXELS + 1;
  return std::stoll(std::string(digits));
}

std::pair<long long, long long> _dimensions(const std::string& ffprobe, const fs::path& input, double timeout) {
  std::vector<std::string> argv = {ffprobe, "-v", "error"};
  for (auto& item : _input_limits()) argv.push_back(item);
  for (const char* item : {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=s=x:p=0",
                           "-i"}) {
    argv.emplace_back(item);
  }
  argv.push_back(input.string());
  auto probe = _run(argv, timeout);
  if (!probe.status.success()) throw PicRejected("prepare");
  std::string out = su::strip(platform::utf8::to_valid(probe.out));
  if (out.empty()) throw PicRejected("prepare");
  std::string first = su::strip(out.substr(0, out.find_first_of("\r\n")));
  auto x = first.find('x');
  if (x == std::string::npos) throw PicRejected("prepare");
  std::string_view width = std::string_view(first).substr(0, x);
  std::string_view height = std::string_view(first).substr(x + 1);
  if (!all_digits(width) || !all_digits(height)) throw PicRejected("prepare");
  return {side_of(width), side_of(height)};
}

}  // namespace

void PicWaits::arm(const WaitKey& key, double now) {
  std::lock_guard hold(_guard);
  _until[key] = now + WAIT_SECONDS;
}

void PicWaits::clear(const WaitKey& key) {
  std::lock_guard hold(_guard);
  _until.erase(key);
}

bool PicWaits::active(const WaitKey& key, double now) {
  std::lock_guard hold(_guard);
  auto found = _until.find(key);
  if (found == _until.end()) return false;
  if (found->second <= now) {
    _until.erase(found);
    return false;
  }
  return true;
}

bool bare(std::string_view text) {
  std::vector<std::string> words = su::split_ws(text);
  if (words.size() != 1 || words[0].empty() || words[0][0] != '/') return false;
  std::string rest = su::lower(std::string_view(words[0]).substr(1));
  if (auto at = rest.find('@'); at != std::string::npos) rest.erase(at);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return rest == "pic";
}

std::string image_code(const std::optional<std::string>& kind, const std::optional<std::string>& mime) {
  if (kind == "photo") return "ok";
  if (kind == "document") {
    std::string type = mime.value_or("");
    type = lower_ascii(su::strip(type.substr(0, type.find(';'))));
    for (auto accepted : doc_types()) {
      if (type == accepted) return "ok";
    }
  }
  return "bad-type";
}

std::string user_reply(std::string_view code) {
  for (const auto& [known, text] : replies()) {
    if (code == known) return std::string(text);
  }
  return std::string(REFUSED_TEXT);
}

PicResult apply(std::string_view jpeg, const std::function<void(std::string_view)>& write_photo) {
  if (!jpeg.starts_with(JPEG_START)) return {.code = "prepare"};
  try {
    write_photo(jpeg);
  } catch (const telegram::ProfilePhotoUnconfirmed& error) {
    return {.code = "unconfirmed", .detail = botname::scrub(error)};
  } catch (const telegram::TransientTelegramError& error) {
    return {.code = botname::_busy(error) ? "busy" : "unconfirmed", .detail = botname::scrub(error)};
  } catch (const telegram::TelegramError& error) {
    return {.code = "refused", .detail = botname::scrub(error)};
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& error) {
    // The upload may have reached Telegram: the picture may or may not be set.
    return {.code = "unconfirmed", .detail = botname::scrub(error)};
  }
  return {.code = "ok"};
}

std::vector<std::string> _input_limits() {
  return {"-protocol_whitelist", "file",
          "-threads", "1",
          "-max_pixels", std::to_string(_MAX_PIXELS),
          "-max_alloc", std::to_string(_MAX_ALLOC)};
}

std::pair<long long, long long> output_side(long long width, long long height) {
  if (width < 1 || height < 1 || width * height > _MAX_PIXELS) throw PicRejected("prepare");
  long long side = std::min(width, height);
  side -= side % 2;
  if (side < MIN_SIDE) throw PicRejected("small");
  long long out = std::min(side, MAX_SIDE);
  out -= out % 2;
  if (out < MIN_SIDE) throw PicRejected("small");
  return {side, out};
}

std::string prepare_jpeg(std::string_view data, const PrepareOptions& options) {
  if (data.empty()) throw PicRejected("prepare");
  if (static_cast<long long>(data.size()) > config::transport().MAX_DOWNLOAD_BYTES) throw PicRejected("large");
  std::optional<std::string> ffmpeg = voice_tools::resolve("ffmpeg", "VARDEKO_FFMPEG_BIN");
  std::optional<std::string> ffprobe = voice_tools::resolve("ffprobe", "VARDEKO_FFPROBE_BIN");
  if (!ffmpeg || !ffprobe) throw PicRejected("prepare");

  platform::files::PrivateTempFolder folder("vardeko-pic", "picture work folder");
  const Deadline deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(options.timeout));
  if (::chmod(folder.path().c_str(), 0700) != 0) {
    const int error = errno;
    throw OSError("cannot protect " + folder.path().string() + ": " + std::strerror(error), error);
  }
  const fs::path input = folder.path() / "in.bin";
  const fs::path output = folder.path() / "out.jpg";
  platform::files::write_new_private_file(input, data);

  auto [width, height] = _dimensions(*ffprobe, input, _remaining(deadline));
  auto [side, out] = output_side(width, height);

  std::vector<std::string> argv = {*ffmpeg, "-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
  for (auto& item : _input_limits()) argv.push_back(item);
  argv.insert(argv.end(), {"-i", input.string(), "-vf",
                           "crop=" + std::to_string(side) + ":" + std::to_string(side) +
                               ",scale=" + std::to_string(out) + ":" + std::to_string(out),
                           "-frames:v", "1", "-c:v", "mjpeg", "-q:v", "3", output.string()});
  auto encode = _run(argv, _remaining(deadline));
  std::error_code ec;
  if (!encode.status.success() || !fs::is_regular_file(fs::symlink_status(output, ec))) {
    throw PicRejected("prepare");
  }
  std::string jpeg = platform::files::read_file(output);
  if (!std::string_view(jpeg).starts_with(JPEG_START) || static_cast<long long>(jpeg.size()) > _MAX_JPEG) {
    throw PicRejected("prepare");
  }
  return jpeg;
}

}  // namespace vardeko::botpic
