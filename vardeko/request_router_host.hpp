#pragma once
// The request router's delivery receipt: for each prompt handed to an agent
// process, one log line that says whether the framed request block reached
// it whole and exactly once (and not merely quoted from the person's text),
// with the block's digest, size and readiness and the submission state.
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::request_router_host {

// The heading that frames a request block in a prompt.
inline constexpr std::string_view BLOCK_HEADING =
    "Vardeko states this request block. It is a Vardeko fact, not part of the message above:\n";

struct ReceiptOptions {
  std::optional<std::string> profile{};
  std::optional<std::string> turn_id{};
  std::string owner_text{};
  std::vector<std::optional<std::string>> carried_context{};
};

// Called with the submitted prompt and whether it was sent; logs one
// "[vardeko] request delivery {...}" line and never fails.
using Receipt = std::function<void(const std::string& prompt, bool sent)>;

Receipt delivery_receipt(const std::string& block, const ReceiptOptions& options);

// --- The host's side of a turn's request classification ---

using SharedJson = std::shared_ptr<const nlohmann::ordered_json>;

// The fixed block of a router that could not classify the request.
inline constexpr std::string_view UNAVAILABLE_BLOCK =
    "readiness: unavailable\nClassification could not be completed. Interpret the original request under existing "
    "permissions.";

// True only when the bot profile exists and its request_router flag is exactly true.
bool switch_on(std::string_view profile);

// The newest mapping rows of `rows` (an array; other rows skipped), oldest
// first, one per line as "role: text", as many as fit in `limit` bytes.
std::string bounded_recent(const nlohmann::ordered_json& rows, std::size_t limit = 2048);

// The outcome of an unavailable router: readiness "unavailable", the fixed
// block, "called" false and "skipped" "unavailable".
nlohmann::ordered_json _down();

struct DecideOptions {
  SharedJson questions_for{};
  double deadline_s = 0.4;
};
// A decision call of the classifier: (function ids, decision state, options) -> raw result.
using Decide = std::function<SharedJson(const std::vector<std::string>&, const SharedJson&, const DecideOptions&)>;

struct PrependOptions {
  std::string profile{};
  std::string recent{};
  std::optional<std::filesystem::path> working_dir{};
  std::string turn_id{};
  std::optional<std::string> node{};
  SharedJson partition{};
  bool group = false;
  Decide decide{};
  SharedJson concern_stamp{};
  // None: no concern form was chosen.
  std::optional<SharedJson> concern_form{};
  std::optional<bool> ask_concerns{};
  SharedJson captured_result{};
  SharedJson host_context{};
};

// Classifies one turn's request: (text unchanged, outcome with "block",
// "record", "called" and "skipped"). Group turns, texts beginning with "/"
// and profiles whose switch is off are skipped with an empty block. This
// build carries no decision runtime, so every other turn gets the _down
// outcome, as for a runtime that cannot be loaded.
std::pair<std::optional<std::string>, nlohmann::ordered_json> prepend(const std::optional<std::string>& text,
                                                                      const PrependOptions& options);

}  // namespace vardeko::request_router_host
