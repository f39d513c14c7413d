#pragma once
// Failures of the opencode tool's own model provider: the fixed reply for a
// provider error text, and the monitor that counts failed provider calls on
// the tool's standard error so a turn that keeps failing is stopped early.
#include <array>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vardeko::apierrors {

// A text reports a failed provider call when its lower-cased form holds either.
inline constexpr std::array<std::string_view, 2> PROVIDER_ERROR_MARKERS{"message=\"stream error\"",
                                                                         "ai_apicallerror"};

// Stands in the usage-limit reply for " — it resets at <time>" or nothing.
inline constexpr std::string_view RESET_PLACEHOLDER = "{reset}";
inline constexpr std::string_view PROVIDER_RESET_PREFIX = " — it resets at ";

inline constexpr std::string_view PROVIDER_USAGE_LIMIT_MESSAGE =
    "📉 The GLM plan's usage limit was reached{reset}. Wait it out, or /harness claude to continue now.";
inline constexpr std::string_view PROVIDER_CREDIT_MESSAGE =
    "💳 The OpenCode model provider is out of credits/quota. Top it up, or /harness claude.";
inline constexpr std::string_view PROVIDER_AUTH_MESSAGE =
    "🔑 The OpenCode provider rejected its credentials — re-auth OpenCode (opencode auth login), or /harness "
    "claude.";
inline constexpr std::string_view PROVIDER_MODEL_MESSAGE =
    "⚠️ The provider rejected the selected model. Pick another with /model, or /harness claude.";
inline constexpr std::string_view PROVIDER_GENERIC =
    "⚠️ The OpenCode model provider kept erroring and the turn couldn't proceed (details in the local log). Try "
    "again, or /harness claude.";

struct ProviderSignature {
  std::span<const std::string_view> needles;
  std::string_view reply;
};

namespace provider_needles {
inline constexpr std::array<std::string_view, 5> USAGE_LIMIT{
    "usage limit", "limit reached", "rate limit", "429", "too many requests"};
inline constexpr std::array<std::string_view, 6> CREDIT{
    "credit", "quota", "billing", "insufficient", "payment required", "402"};
inline constexpr std::array<std::string_view, 7> AUTH{
    "401", "403", "unauthorized", "forbidden", "authentication", "invalid api key", "api key"};
inline constexpr std::array<std::string_view, 4> MODEL{
    "model not found", "invalid model", "does not exist", "unknown model"};
}  // namespace provider_needles

inline constexpr std::array<ProviderSignature, 4> PROVIDER_SIGNATURES{{
    {provider_needles::USAGE_LIMIT, PROVIDER_USAGE_LIMIT_MESSAGE},
    {provider_needles::CREDIT, PROVIDER_CREDIT_MESSAGE},
    {provider_needles::AUTH, PROVIDER_AUTH_MESSAGE},
    {provider_needles::MODEL, PROVIDER_MODEL_MESSAGE},
}};

// The reply for an OpenCode provider error in `text`, or none.
std::optional<std::string> classify_provider_error(std::optional<std::string_view> text);

// Whether `text` holds a provider error marker, in any letter case.
bool _has_provider_error_marker(std::string_view text);

// Counts the lines of a child's standard error that report a failed provider
// call. One reader thread records, the turn's thread reads; every access to
// the state goes through one mutex.
class StderrMonitor {
 public:
  // Trips at `strikes_threshold` matched lines (at least 1).
  explicit StderrMonitor(long long strikes_threshold);
  StderrMonitor(const StderrMonitor&) = delete;
  StderrMonitor& operator=(const StderrMonitor&) = delete;

  // One line as read, its line break included or not.
  void record(std::string_view line);

  bool stderr_seen() const;
  std::size_t strikes() const;
  bool tripped() const;
  // The matched lines, trimmed, joined with line feeds.
  std::string matched_text() const;

 private:
  const std::size_t threshold_;
  mutable std::mutex lock_;
  bool seen_ = false;
  std::vector<std::string> matched_;
};

}  // namespace vardeko::apierrors
