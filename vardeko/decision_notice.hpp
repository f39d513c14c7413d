#pragma once
// The one-line notice about a turn's automatic decision: a selector that
// fell back to the pinned value, or a decision model that works again; and
// the gate that lets a fallback notice through once per connection and
// interval.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vardeko::decision_notice {

class NoticeGate {
 public:
  struct Options {
    double interval_s = 600.0;
    // Seconds; none = the monotonic clock.
    std::function<double()> clock{};
  };
  NoticeGate();
  explicit NoticeGate(Options options);
  // Whether a fallback notice for the connection ("default" when empty) may go now.
  bool allow_fallback(std::optional<std::string_view> connection_id);

 private:
  double _interval_s;
  std::function<double()> _clock;
  std::map<std::string, double> _fallback_at;
};

// The label of a model or value, made safe for one chat line.
std::string safe_label(std::string_view value);

struct LineOptions {
  std::string stream_mode{};
};
// The notice line of a decision meta, or none.
std::optional<std::string> line_for(NoticeGate& gate, const nlohmann::ordered_json* meta, const LineOptions& options);

}  // namespace vardeko::decision_notice
