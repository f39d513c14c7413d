#include "vardeko/access/records.hpp"

#include <sstream>
#include <tuple>

#include "platform/utf8.hpp"

namespace vardeko::access {
namespace {

// The fields that identify a context, in field order: everything but the
// message it came with.
auto _identity(const AuthContext& c) {
  return std::tie(c.user_id, c.profile, c.role, c.principal, c.legacy, c.channel, c.group_chat_id,
                  c.group_node, c.sender_id, c.reply_to_message_id, c.group_note, c.access_generation);
}

std::string _quoted(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

std::string _show(const UserId& id) {
  if (const auto* n = std::get_if<long long>(&id)) return std::to_string(*n);
  return _quoted(std::get<std::string>(id));
}
std::string _show(bool value) { return value ? "True" : "False"; }
std::string _show(const std::optional<long long>& value) {
  return value ? std::to_string(*value) : "None";
}
std::string _show(const std::optional<std::string>& value) {
  return value ? _quoted(*value) : "None";
}
std::string _show(const std::optional<state::Principal>& p) {
  if (!p) return "None";
  return "Principal(user_id=" + _show(p->user_id) + ", profile=" + _quoted(p->profile) +
         ", channel=" + _quoted(p->channel) + ", root_files=" + _show(p->root_files) + ")";
}

void _mix(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <typename T>
std::size_t _hash_of(const T& value) {
  return std::hash<T>{}(value);
}

// Hashes the same fields that equality compares.
std::size_t _context_hash(const AuthContext& c) {
  std::size_t seed = 0;
  _mix(seed, _hash_of(c.user_id));
  _mix(seed, _hash_of(c.profile));
  _mix(seed, _hash_of(c.role));
  _mix(seed, c.principal ? _hash_of(*c.principal) : 0x51ed27);
  _mix(seed, _hash_of(c.legacy));
  _mix(seed, _hash_of(c.channel));
  _mix(seed, _hash_of(c.group_chat_id));
  _mix(seed, _hash_of(c.group_node));
  _mix(seed, _hash_of(c.sender_id));
  _mix(seed, _hash_of(c.reply_to_message_id));
  _mix(seed, _hash_of(c.group_note));
  _mix(seed, _hash_of(c.access_generation));
  return seed;
}

bool _slug_re_matches(std::string_view text) {
  if (text.empty() || text[0] < 'a' || text[0] > 'z') return false;
  for (char ch : text.substr(1)) {
    bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
    if (!allowed) return false;
  }
  return true;
}

// The white space that may not pad a node name: what a person cannot see at
// either end of a name.
bool _pad_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool AuthContext::operator==(const AuthContext& other) const {
  return _identity(*this) == _identity(other);
}

std::string to_string(const AuthContext& c) {
  std::ostringstream out;
  out << "AuthContext(user_id=" << _show(c.user_id) << ", profile=" << _quoted(c.profile)
      << ", role=" << _quoted(c.role) << ", principal=" << _show(c.principal)
      << ", legacy=" << _show(c.legacy) << ", channel=" << _quoted(c.channel)
      << ", group_chat_id=" << _show(c.group_chat_id) << ", group_node=" << _show(c.group_node)
      << ", sender_id=" << _show(c.sender_id)
      << ", reply_to_message_id=" << _show(c.reply_to_message_id)
      << ", group_note=" << _show(c.group_note) << ", access_generation=" << c.access_generation
      << ")";
  return out.str();
}

std::ostream& operator<<(std::ostream& out, const AuthContext& ctx) { return out << to_string(ctx); }

std::ostream& operator<<(std::ostream& out, const Result& result) {
  return out << "Result(ok=" << _show(result.ok) << ", message=" << _quoted(result.message) << ")";
}

Result validate_slug(std::string_view slug, const SlugCheck& check) {
  if (_slug_re_matches(slug) && slug.size() <= _MAX_SLUG) return {true, ""};
  return {false, check.label + " must be lowercase letters/digits/hyphens, starting with a letter."};
}

Result validate_node_name(std::string_view name, const NodeNameCheck& check) {
  std::u32string chars = platform::utf8::decode(name);
  if (chars.empty() || _pad_space(chars.front()) || _pad_space(chars.back())) {
    return {false, check.label + " name must be non-empty and not padded with spaces."};
  }
  if (chars.size() > _MAX_NODE_NAME) {
    return {false, check.label + " name must be at most " + std::to_string(_MAX_NODE_NAME) +
                       " characters."};
  }
  for (char32_t c : chars) {
    if (c < 0x20 || c == 0x7F) {
      return {false, check.label + " name must not contain control characters."};
    }
  }
  return {true, ""};
}

}  // namespace vardeko::access

std::size_t std::hash<vardeko::access::AuthContext>::operator()(
    const vardeko::access::AuthContext& c) const noexcept {
  return vardeko::access::_context_hash(c);
}
