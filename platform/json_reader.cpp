#include "platform/json_reader.hpp"

#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

namespace platform::json {
namespace {

using Json = nlohmann::ordered_json;
using Kind = JsonReadError::Kind;

// Builds the value with an explicit stack, so that deep input cannot exhaust
// the call stack and every object passes through the builder once complete.
class Builder {
 public:
  explicit Builder(const ReadOptions& options) : options_(options) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string& literal) {
    // The parser turns an integer literal too wide for 64 bits into a floating
    // number; that would change the value when it is written back.
    if (literal.find_first_of(".eE") == std::string::npos) {
      throw JsonReadError(Kind::integer_range, "JSON integer out of range: " + literal);
    }
    return put(Json(value));
  }
  bool string(std::string& value) { return put(Json(std::move(value))); }
  bool binary(Json::binary_t&) { throw JsonReadError(Kind::syntax, "binary value in JSON text"); }

  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& key) {
    frames_.back().key = std::move(key);
    return true;
  }
  bool end_object() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return put(build(std::move(frame.members)));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    return put(std::move(frame.array));
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    throw JsonReadError(Kind::syntax, "invalid JSON at byte " + std::to_string(position) + ": " +
                                          error.what());
  }

  Json take() { return std::move(*result_); }

 private:
  struct Frame {
    bool object = false;
    Members members{};
    Json array = Json::array();
    std::string key{};
  };

  bool open(bool object) {
    if (frames_.size() >= options_.max_depth) {
      throw JsonReadError(Kind::too_deep, "JSON nested deeper than " +
                                              std::to_string(options_.max_depth) + " levels");
    }
    Frame frame;
    frame.object = object;
    frames_.push_back(std::move(frame));
    return true;
  }

  bool put(Json value) {
    if (frames_.empty()) {
      result_ = std::move(value);
    } else if (frames_.back().object) {
      frames_.back().members.emplace_back(std::move(frames_.back().key), std::move(value));
    } else {
      frames_.back().array.push_back(std::move(value));
    }
    return true;
  }

  Json build(Members&& members) {
    if (options_.object_builder) return options_.object_builder(std::move(members));
    Json object = Json::object();
    std::unordered_set<std::string_view> seen;
    for (auto& [key, value] : members) {
      if (!seen.insert(key).second) {
        throw JsonReadError(Kind::duplicate_key, "repeated key in a JSON object");
      }
    }
    for (auto& [key, value] : members) object.emplace(std::move(key), std::move(value));
    return object;
  }

  const ReadOptions& options_;
  std::vector<Frame> frames_;
  std::optional<Json> result_;
};

}  // namespace

Json loads(std::string_view text, const ReadOptions& options) {
  // The parser would skip a byte-order mark; it is not part of JSON text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonReadError(Kind::syntax, "invalid JSON at byte 0: byte-order mark");
  }
  // The parser takes a NUL byte for the end of the text and would accept
  // whatever follows it; JSON text never holds one outside an escape.
  if (auto nul = text.find('\0'); nul != std::string_view::npos) {
    throw JsonReadError(Kind::syntax, "invalid JSON at byte " + std::to_string(nul) + ": NUL byte");
  }
  Builder builder(options);
  Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                  /*strict=*/true, /*ignore_comments=*/false);
  return builder.take();
}

}  // namespace platform::json
