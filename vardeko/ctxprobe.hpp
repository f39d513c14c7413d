#pragma once
// The context meter's rules for claude sessions: how many tokens a reply's
// usage puts in the context, which window a claude model has, and whether a
// count fits a window.
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::ctxprobe {

inline constexpr long long CLAUDE_DEFAULT_WINDOW = 200000;
inline constexpr long long CLAUDE_LONG_WINDOW = 1000000;
// Text inside a model id that selects the long window (any letter case).
inline constexpr std::string_view LONG_CONTEXT_MARKER = "[1m]";

// The sum of those of input_tokens, cache_read_input_tokens,
// cache_creation_input_tokens and output_tokens that are integers; none when
// none of them is.
std::optional<long long> claude_occupancy(const nlohmann::ordered_json& usage);

// CLAUDE_LONG_WINDOW for the models that have the long window,
// CLAUDE_DEFAULT_WINDOW for all others and for an absent or empty model.
long long claude_window_for_model(std::optional<std::string_view> model);

// True only when both are given, used >= 0, window > 0 and used <= window.
bool occupancy_fits_window(std::optional<long long> used, std::optional<long long> window);

}  // namespace vardeko::ctxprobe
