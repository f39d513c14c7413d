#include "vardeko/orv_completion.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"

namespace vardeko::orv_completion {

namespace {

using Json = nlohmann::ordered_json;

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool text_equals(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// Each block enters the digest as its UTF-8 size in 8 bytes big-endian, then its bytes.
std::string relay_digest(const std::vector<std::string>& relayed, std::size_t count) {
  std::string input;
  for (std::size_t i = relayed.size() - count; i < relayed.size(); ++i) {
    unsigned long long size = relayed[i].size();
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((size >> shift) & 0xff));
    input += relayed[i];
  }
  return platform::crypto::sha256_hex(input);
}

}  // namespace

bool terminal_ok(const Json& event) {
  if (!text_equals(member(event, "type"), "turn.completed")) return false;
  const Json* finish = member(event, "finishReason");
  if (finish && !finish->is_null() && !text_equals(finish, "end_turn")) return false;
  const Json* status = member(event, "vardeko_completion_status");
  if (status && !text_equals(status, "complete")) return false;
  return true;
}

bool covered_by_relay(const Json& event, std::string_view reply, const std::vector<std::string>& relayed) {
  const Json* proof = member(event, "vardeko_orv_relay_proof");
  if (!proof || !proof->is_object() || relayed.empty()) return false;
  const Json* count_value = member(*proof, "count");
  if (!count_value || !count_value->is_number_integer()) return false;
  long long limit = std::min<long long>(MAX_RELAY_BLOCKS, static_cast<long long>(relayed.size()));
  long long count = 0;
  if (count_value->is_number_unsigned()) {
    auto raw = count_value->get<unsigned long long>();
    if (raw > static_cast<unsigned long long>(limit)) return false;
    count = static_cast<long long>(raw);
  } else {
    count = count_value->get<long long>();
  }
  if (count < 0 || count > limit) return false;
  if (!text_equals(member(*proof, "candidate"), platform::crypto::sha256_hex(reply))) return false;
  return text_equals(member(*proof, "digest"), relay_digest(relayed, static_cast<std::size_t>(count)));
}

}  // namespace vardeko::orv_completion
