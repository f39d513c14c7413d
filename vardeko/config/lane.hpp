#pragma once
// The product model lane of the orv harness: its endpoint and default models,
// the credential mode stored in the state folder ("credits" runs on the
// product's hosted endpoint with the product API key, "openrouter" on
// OpenRouter with the user's own key), the two key readers and a snapshot of
// whether the chosen mode has its key. Mode and keys are read on every call.
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vardeko/config/core.hpp"

namespace vardeko::config {

// The product's hosted model endpoint when VARDEKO_PLATFORM_LLM_URL is unset.
inline constexpr std::string_view DEFAULT_PLATFORM_LLM_BASE_URL = "https://tarnix.app/api/v1/llm";

struct LaneSettings {
  std::string PLATFORM_LLM_BASE_URL;
  std::string VARDEKO_LANE_MODEL;
  std::string VARDEKO_OPENROUTER_LANE_MODEL;
};
LaneSettings _make_lane_settings(const LoadContext& context);
inline const LaneSettings& lane_settings() { return loaded<LaneSettings, _make_lane_settings>(); }

inline const std::string& PLATFORM_LLM_BASE_URL() { return lane_settings().PLATFORM_LLM_BASE_URL; }
inline const std::string& VARDEKO_LANE_MODEL() { return lane_settings().VARDEKO_LANE_MODEL; }
inline const std::string& VARDEKO_OPENROUTER_LANE_MODEL() { return lane_settings().VARDEKO_OPENROUTER_LANE_MODEL; }

// The valid credential modes, in the order the command line lists them.
const std::vector<std::string>& VARDEKO_CREDENTIALS();
inline constexpr std::string_view DEFAULT_VARDEKO_CREDENTIAL = "credits";

// Whether the lane's chosen mode has its key. Immutable; compared by value.
class VardekoLaneSnapshot {
 public:
  VardekoLaneSnapshot(std::string mode, bool key_present) : mode_(std::move(mode)), key_present_(key_present) {}
  const std::string& mode() const { return mode_; }
  bool key_present() const { return key_present_; }
  bool active() const { return key_present_; }
  bool fallback() const { return !key_present_; }
  bool operator==(const VardekoLaneSnapshot&) const = default;
  auto operator<=>(const VardekoLaneSnapshot&) const = default;

 private:
  std::string mode_;
  bool key_present_;
};

// The stored mode ("credits" or "openrouter"), else DEFAULT_VARDEKO_CREDENTIAL.
std::string vardeko_credential();
// Stores `mode` when it is exactly one of VARDEKO_CREDENTIALS; false otherwise.
bool set_vardeko_credential(std::string_view mode);

// The OpenRouter key / the product API key from the secret store (with its
// environment overrides); none when missing or when the lookup fails.
std::optional<std::string> _openrouter_key();
std::optional<std::string> _lane_key();

VardekoLaneSnapshot vardeko_lane_snapshot();
// The product lane is chosen and has its key.
bool vardeko_lane_active();
// The OpenRouter lane is chosen and has its key.
bool vardeko_openrouter_lane_active();
// The product lane's model (VARDEKO_LANE_MODEL).
std::string vardeko_lane_model();

}  // namespace vardeko::config

template <>
struct std::hash<vardeko::config::VardekoLaneSnapshot> {
  std::size_t operator()(const vardeko::config::VardekoLaneSnapshot& s) const noexcept {
    return std::hash<std::string>{}(s.mode()) * 31 + (s.key_present() ? 1 : 0);
  }
};
