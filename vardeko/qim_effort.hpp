#pragma once
// The turn-start classification: which effort level and which model a turn
// starts with when its dials say "auto", asked of the decision registry
// through an installed decider; and the recent turns handed to it.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vardeko/convlog.hpp"

namespace vardeko::qim_effort {

inline constexpr std::size_t TEXT_MAX = 1000;
inline constexpr std::size_t RECENT_TURNS = 6;
inline constexpr std::size_t RECENT_ENTRY_MAX = 400;

struct Row {
  std::string role{};
  std::string text{};
  bool operator==(const Row&) const = default;
};

struct PriorOptions {
  std::size_t limit = RECENT_TURNS;
  std::size_t entry_max = RECENT_ENTRY_MAX;
};

// The latest turns before the current message, oldest first, each text cut
// to entry_max characters; a last owner entry that is the current message
// itself is left out.
std::vector<Row> prior_turns(const std::vector<convlog::Entry>& entries, std::string_view current,
                             const PriorOptions& options = {});

struct ClassifyResult {
  std::string level{};
  bool operator==(const ClassifyResult&) const = default;
};

using Json = std::shared_ptr<const nlohmann::ordered_json>;

struct SpawnResult {
  std::optional<ClassifyResult> effort{};
  std::optional<ClassifyResult> model{};
  std::optional<std::string> intake_note{};
  bool via_registry = false;
  bool recovered = false;
  std::optional<std::string> connection_id{};
  std::optional<std::string> model_label{};
  // The registry's raw answer record; its "functions" map holds each answer.
  Json raw{};
};

struct SpawnOptions {
  std::string harness{};
  std::vector<std::string> valid_levels{};
  std::vector<std::string> valid_models{};
  bool want_effort = false;
  bool want_model = false;
  bool want_intake = false;
  bool want_detail = false;
  std::vector<Row> recent{};
  std::optional<std::string> registry{};
  std::string node{};
  std::shared_ptr<const nlohmann::ordered_json> partition{};
  std::vector<std::string> extra_functions{};
  // function id -> its question pack
  std::map<std::string, std::shared_ptr<const nlohmann::ordered_json>> questions_for{};
  std::shared_ptr<const nlohmann::ordered_json> host_context{};
};

// With no want flag set: an empty result at once, nothing asked. Otherwise
// the installed decider answers (none installed: no decision runtime here,
// an empty result).
SpawnResult spawn(std::string_view text, const SpawnOptions& options);

using Decider = std::function<SpawnResult(std::string_view text, const SpawnOptions& options)>;
// Returns the decider it replaced; an empty one removes it.
Decider install_decider(Decider decider);

}  // namespace vardeko::qim_effort
