#pragma once
// The request router's delivery receipt: for each prompt handed to an agent
// process, one log line that says whether the framed request block reached
// it whole and exactly once (and not merely quoted from the person's text),
// with the block's digest, size and readiness and the submission state.
#include <functional>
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

}  // namespace vardeko::request_router_host
