#include "platform/json_writer.hpp"

#include <algorithm>
#include <vector>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace platform::json {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  // Callers pass UTF-16 code units; the room for wider values keeps the
  // compiler from seeing a cut-off write.
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u%04x", unit & 0xFFFFu);
  out += buffer;
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
  if (auto bad = utf8::first_invalid(text)) {
    throw JsonWriteError("cannot write a JSON string: invalid UTF-8 at byte " + std::to_string(*bad));
  }
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = *utf8::next(text, pos);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else if (ensure_ascii && cp >= 0x7f) {
      if (cp > 0xFFFF) {
        char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
      } else {
        append_u_escape(out, static_cast<unsigned>(cp));
      }
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

template <typename Json>
class Writer {
 public:
  explicit Writer(const WriteOptions& options)
      : options_(options),
        item_separator_(options.item_separator.value_or(options.indent ? "," : ", ")) {}

  void write(const Json& value, int level) {
    switch (value.type()) {
      case nlohmann::json::value_t::null: out_ += "null"; return;
      case nlohmann::json::value_t::boolean: out_ += value.template get<bool>() ? "true" : "false"; return;
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(value.template get<std::int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(value.template get<std::uint64_t>());
        return;
      case nlohmann::json::value_t::number_float: out_ += format_double(value.template get<double>()); return;
      case nlohmann::json::value_t::string:
        append_string(out_, value.template get_ref<const std::string&>(), options_.ensure_ascii);
        return;
      case nlohmann::json::value_t::array: write_array(value, level); return;
      case nlohmann::json::value_t::object: write_object(value, level); return;
      default: throw JsonWriteError("cannot write a JSON value of this kind");
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // Before an element: the separator after the previous one, then the line
  // break and indentation when indenting.
  void begin_item(bool first, int level) {
    if (!first) out_ += item_separator_;
    if (options_.indent) {
      out_.push_back('\n');
      out_.append(static_cast<std::size_t>(*options_.indent) * static_cast<std::size_t>(level), ' ');
    }
  }

  void end_container(int level, char close) {
    if (options_.indent) {
      out_.push_back('\n');
      out_.append(static_cast<std::size_t>(*options_.indent) * static_cast<std::size_t>(level), ' ');
    }
    out_.push_back(close);
  }

  void write_array(const Json& value, int level) {
    if (value.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      begin_item(first, level + 1);
      first = false;
      write(element, level + 1);
    }
    end_container(level, ']');
  }

  void write_object(const Json& value, int level) {
    if (value.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    std::vector<typename Json::const_iterator> members;
    members.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it);
    if (options_.sort_keys) {
      // UTF-8 byte order is code point order.
      std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
    }
    bool first = true;
    for (const auto& it : members) {
      begin_item(first, level + 1);
      first = false;
      append_string(out_, it.key(), options_.ensure_ascii);
      out_ += options_.key_separator;
      write(it.value(), level + 1);
    }
    end_container(level, '}');
  }

  const WriteOptions& options_;
  std::string item_separator_;
  std::string out_;
};

template <typename Json>
std::string dump_any(const Json& value, const WriteOptions& options) {
  if (options.indent && *options.indent < 0) throw JsonWriteError("JSON indentation cannot be negative");
  Writer<Json> writer(options);
  writer.write(value, 0);
  std::string out = writer.take();
  if (options.trailing_newline) out.push_back('\n');
  return out;
}

}  // namespace

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // The shortest digits that read back as `value`, then Python's layout:
  // positional for exponents from -5 to 15, scientific beyond.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits are 0.d1d2... times 10^point
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
  }
  out.push_back(digits.front());
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  char exp_buffer[16];
  std::snprintf(exp_buffer, sizeof exp_buffer, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp_buffer;
  return out;
}

std::string dumps(const nlohmann::ordered_json& value, const WriteOptions& options) {
  return dump_any(value, options);
}

std::string dumps(const nlohmann::json& value, const WriteOptions& options) { return dump_any(value, options); }

}  // namespace platform::json
