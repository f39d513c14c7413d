#pragma once
// The small records that carry the facts of one agent turn between the
// processor's steps: the turn running now, the dials read for a turn and the
// launch settled from them, the dials of a turn on an orv route, the request
// classifier's capture, a staged harness handoff and a user's failed passcode
// attempts; and the three marker values that tell an argument never passed
// from one passed as absent.
//
// Frozen records have const fields: they are built whole and never assigned
// (an optional that holds one is set with emplace and reset).
// A field of "any value" holds whatever its producer puts there (std::any);
// maps and sequences that come from decision calls are kept as shared,
// read-only JSON.
#include <any>
#include <compare>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "vardeko/state/core.hpp"

namespace vardeko::processor {

using Json = std::shared_ptr<const nlohmann::ordered_json>;

// Two shared JSON values are equal when both are missing or both hold equal JSON.
bool same_json(const Json& a, const Json& b);

// --- Markers: each a value of its own type, equal to nothing else --------------

// No concern form was chosen.
struct ConcernFormUnset {
  bool operator==(const ConcernFormUnset&) const = default;
};
// No earlier request-router result is handed in.
struct RouterPriorUnset {
  bool operator==(const RouterPriorUnset&) const = default;
};
// No classifier capture was handed in: the processor's own record of the
// current turn counts.
struct ClassifyCaptureUnset {
  bool operator==(const ClassifyCaptureUnset&) const = default;
};
inline constexpr ConcernFormUnset CONCERN_FORM_UNSET{};
inline constexpr RouterPriorUnset ROUTER_PRIOR_UNSET{};
inline constexpr ClassifyCaptureUnset CLASSIFY_CAPTURE_UNSET{};

// --- The turn running now ------------------------------------------------------

struct RunningTurn {
  const state::UserId user_id;
  const std::string profile;
  const std::string node;
  const std::string thread;
  const std::string harness;
  // A steered message reaches the agent while the turn runs (else it waits
  // and lands right after the turn).
  const bool midturn = false;
  const std::string channel = "telegram";
  const std::optional<std::string> topic_id{};
  const std::optional<std::string> orv_route{};

  bool operator==(const RunningTurn&) const = default;
};

// --- The request classifier's capture --------------------------------------

struct SpawnClassify {
  // The message text that was classified.
  const std::string text;
  // The whole raw result of the combined decision call (a map).
  const Json raw;
  // The stamp of the request-concern files the answer was made against.
  const Json concern_stamp{};
  const bool ask_concerns = true;
  const std::variant<ConcernFormUnset, Json> concern_form{CONCERN_FORM_UNSET};
  const Json host_context{};

  bool operator==(const SpawnClassify& other) const;
};

// A capture when `raw` is a map whose "functions" map holds a map under
// "request.classify" (an empty one counts); none otherwise (no raw result, or
// one of another shape). The capture holds the whole raw result, not only the
// classifier's entry, and the concern settings exactly as passed.
struct CaptureOptions {
  std::variant<ConcernFormUnset, Json> concern_form{CONCERN_FORM_UNSET};
  Json host_context{};
};
std::optional<SpawnClassify> _spawn_classify_capture(std::string text, Json raw, Json concern_stamp, bool ask_concerns,
                                                     CaptureOptions options = {});

// --- Dials and launch of one turn ------------------------------------------

struct SpawnDials {
  std::string harness{};
  std::optional<std::string> route_id{};
  // The selected route's record as the orv route services give it; empty
  // when there is no route.
  std::any route_record{};
  std::string model{};
  std::string stored_model{};
  std::optional<std::string> provider{};
  std::string stored_effort{};
  std::string stream_mode{};
  std::vector<std::string> valid_efforts{};
  std::vector<std::string> valid_models{};
  bool auto_effort = false;
  bool auto_model = false;
};

struct SpawnLaunch {
  std::string harness{};
  std::optional<std::string> route_id{};
  std::string model{};
  std::string effort{};
  std::optional<std::string> provider{};
  std::string stream_mode{};
  std::optional<std::string> intake_note{};
  // The effort router's selection for the turn, or empty.
  std::any qim_pick{};
  std::optional<std::string> decision_line{};
  bool effort_from_route = false;
  std::optional<SpawnClassify> classify_raw{};
};

// The dials an orv route's picker settles: (effort, model, from_route), with
// the classifier's capture riding beside them. It compares, orders, hashes
// and unpacks as the three positions alone.
class OrvDials {
 public:
  OrvDials(std::string effort, std::string model, bool from_route, std::optional<SpawnClassify> classify = std::nullopt)
      : _effort(std::move(effort)), _model(std::move(model)), _from_route(from_route), _classify(std::move(classify)) {}

  const std::string& effort() const { return _effort; }
  const std::string& model() const { return _model; }
  bool from_route() const { return _from_route; }
  const std::optional<SpawnClassify>& classify() const { return _classify; }

  std::tuple<std::string, std::string, bool> positions() const { return {_effort, _model, _from_route}; }
  static constexpr std::size_t size() { return 3; }

  template <std::size_t I>
  decltype(auto) get() const {
    if constexpr (I == 0)
      return (_effort);
    else if constexpr (I == 1)
      return (_model);
    else
      return (_from_route);
  }

  bool operator==(const OrvDials& other) const { return positions() == other.positions(); }
  auto operator<=>(const OrvDials& other) const { return positions() <=> other.positions(); }
  bool operator==(const std::tuple<std::string, std::string, bool>& triple) const { return positions() == triple; }

 private:
  std::string _effort;
  std::string _model;
  bool _from_route;
  std::optional<SpawnClassify> _classify;
};

// --- A staged harness handoff ----------------------------------------------

struct Staged {
  // The handoff summary composed from the lane's conversation log.
  const std::any record;
  // The lane key under which the pending handoff waits.
  const std::vector<std::string> key;
  const std::string session_id;
  const std::string from_harness;
  // The summary is to be written by a model.
  const bool ai = false;
};

// --- Failed passcode attempts ----------------------------------------------

// lockout_until is on the processor's clock; 0.0 = no lockout ever set.
struct UnlockFailure {
  long long count = 0;
  double lockout_until = 0.0;

  bool operator==(const UnlockFailure&) const = default;
};

}  // namespace vardeko::processor

template <>
struct std::tuple_size<vardeko::processor::OrvDials> : std::integral_constant<std::size_t, 3> {};
template <std::size_t I>
struct std::tuple_element<I, vardeko::processor::OrvDials> {
  using type = std::conditional_t<I == 2, const bool, const std::string>;
};
template <>
struct std::hash<vardeko::processor::OrvDials> {
  std::size_t operator()(const vardeko::processor::OrvDials& dials) const noexcept {
    std::size_t h = std::hash<std::string>{}(dials.effort());
    h = h * 31 + std::hash<std::string>{}(dials.model());
    return h * 31 + (dials.from_route() ? 1 : 0);
  }
};
