#include "vardeko/processor/records.hpp"

#include <nlohmann/json.hpp>

namespace vardeko::processor {

bool same_json(const Json& a, const Json& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool SpawnClassify::operator==(const SpawnClassify& other) const {
  auto same_form = [](const std::variant<ConcernFormUnset, Json>& a, const std::variant<ConcernFormUnset, Json>& b) {
    if (a.index() != b.index()) return false;
    return a.index() == 0 || same_json(std::get<Json>(a), std::get<Json>(b));
  };
  return text == other.text && same_json(raw, other.raw) && same_json(concern_stamp, other.concern_stamp) &&
         ask_concerns == other.ask_concerns && same_form(concern_form, other.concern_form) &&
         same_json(host_context, other.host_context);
}

std::optional<SpawnClassify> _spawn_classify_capture(std::string text, Json raw, Json concern_stamp, bool ask_concerns,
                                                     CaptureOptions options) {
  if (!raw || !raw->is_object()) return std::nullopt;
  auto functions = raw->find("functions");
  if (functions == raw->end() || !functions->is_object()) return std::nullopt;
  auto entry = functions->find("request.classify");
  if (entry == functions->end() || !entry->is_object()) return std::nullopt;
  return SpawnClassify{.text = std::move(text),
                       .raw = std::move(raw),
                       .concern_stamp = std::move(concern_stamp),
                       .ask_concerns = ask_concerns,
                       .concern_form = std::move(options.concern_form),
                       .host_context = std::move(options.host_context)};
}

}  // namespace vardeko::processor
