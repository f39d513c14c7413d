#pragma once
// The five agent harnesses: their ids and order, the product's own harness,
// the default, the words people type for them, how chat shows them, and which
// can fan work out to subagents.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

const std::vector<std::string>& VALID_HARNESSES();
bool is_valid_harness(std::string_view id);
inline constexpr std::string_view BUNDLED_HARNESS = "orv";
const std::map<std::string, std::string, std::less<>>& HARNESS_INPUT_ALIASES();
const std::map<std::string, std::string, std::less<>>& _HARNESS_LABELS();
const std::map<std::string, std::string, std::less<>>& FANOUT_SUPPORT();

inline constexpr std::string_view FANOUT_INSTRUCTION =
    "The owner asked you to FAN THIS WORK OUT. Decompose the owner's request into the smallest independent "
    "tasks that can run in parallel. Dispatch those tasks to this harness's native subagents NOW \xE2\x80\x94 "
    "Claude or OpenCode: the Task tool (several calls in one message); Codex: spawn parallel subagents; Grok: "
    "spawn_subagent or workflow. Launch independent tasks together, not in a chain. Wait for the subagents, "
    "then synthesize one final answer yourself.";

struct HarnessCatalogueSettings {
  std::string DEFAULT_HARNESS;
};
HarnessCatalogueSettings _make_harness_catalogue(const LoadContext& context);
inline const std::string& DEFAULT_HARNESS() {
  return loaded<HarnessCatalogueSettings, _make_harness_catalogue>().DEFAULT_HARNESS;
}

// True when the desktop product's pointer file is in the state folder.
bool _sold_under_tarnix();
// Typed input -> harness id (trimmed, lower-cased, product names -> "orv");
// not checked against VALID_HARNESSES.
std::string normalize_harness(std::optional<std::string_view> raw);
std::string harness_display_id(std::string_view harness);
std::string harness_label(std::string_view harness);
bool fanout_supported(std::optional<std::string_view> harness);

}  // namespace vardeko::config
