#include "vardeko/turngate/card.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

#include "platform/unicode.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/format/cards.hpp"
#include "vardeko/turngate/gate.hpp"

namespace vardeko::turngate {
namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";  // —

double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string or_dash(const std::string& value) { return value.empty() ? std::string(kEmDash) : value; }

std::string ticked(const std::string& text) { return "`" + text + "`"; }

std::string counts_text(const std::vector<Holder>& shown) {
  long long running = 0, waiting = 0;
  for (const Holder& h : shown) {
    if (h.status == RUNNING) ++running;
    if (h.status == WAITING) ++waiting;
  }
  return std::to_string(running) + " running, " + std::to_string(waiting) + " waiting";
}

}  // namespace

std::string format_session_card(std::optional<std::string_view> cwd, std::string_view node_label,
                                const SessionCardOptions& options) {
  const Snapshot snap = options.snap ? *options.snap : gate()->snapshot();
  const double now = options.now ? *options.now : wall_now();
  const bool node_view = options.folders.has_value() || options.node_id.has_value();
  const std::string folder = std::string(cwd.value_or(""));

  std::vector<Holder> shown;
  if (node_view) {
    shown = holders_for_node(snap, options.node_id.value_or(""), options.folders.value_or(std::vector<std::string>{}));
  } else if (!folder.empty()) {
    for (const Holder& h : snap.holders) {
      if (h.cwd == folder) shown.push_back(h);
    }
  }

  std::vector<format::Row> summary;
  if (node_view) {
    std::string folders_text;
    for (const std::string& f : options.folders.value_or(std::vector<std::string>{})) {
      if (f.empty()) continue;
      folders_text += (folders_text.empty() ? "" : ", ") + ticked(_short_path(f));
    }
    summary.push_back({"Node", std::string(node_label)});
    summary.push_back({"Folders", folders_text.empty() ? std::string(kEmDash) : folders_text});
    summary.push_back({"This node", counts_text(shown)});
  } else {
    summary.push_back({"Folder", ticked(_short_path(folder))});
    summary.push_back({"This folder", counts_text(shown)});
  }
  summary.push_back({"All folders", std::to_string(snap.running) + " running, " + std::to_string(snap.queued) +
                                        " waiting (cap " + std::to_string(snap.cap) + ")"});

  const std::string title = "Sessions " + std::string(kEmDash) + " " + std::string(node_label);
  const std::string_view empty_text = node_view ? NODE_EMPTY_TEXT : FOLDER_EMPTY_TEXT;
  const std::string_view footer = node_view ? NODE_FOOTER : FOLDER_FOOTER;
  if (shown.empty()) {
    return format::command_card(title, {.rows = summary, .footer = std::string(empty_text) + "\n\n" + std::string(footer)});
  }

  std::stable_sort(shown.begin(), shown.end(), [](const Holder& a, const Holder& b) {
    bool a_later = a.status != RUNNING, b_later = b.status != RUNNING;
    if (a_later != b_later) return !a_later;
    return -a.started < -b.started;
  });
  std::vector<std::string> headers = node_view
                                         ? std::vector<std::string>{"Id", "Folder", "Bot", "Harness", "Thread", "Status", "Age"}
                                         : std::vector<std::string>{"Id", "Bot", "Harness", "Thread", "Status", "Age"};
  std::vector<format::Row> rows;
  for (const Holder& h : shown) {
    format::Row row{ticked(h.id)};
    if (node_view) row.push_back(ticked(_short_path(h.cwd)));
    row.push_back(or_dash(h.profile));
    row.push_back(or_dash(h.harness));
    row.push_back(h.thread.empty() ? "default" : h.thread);
    row.push_back(h.status);
    row.push_back(_age_label(h.started, now));
    rows.push_back(std::move(row));
  }
  std::string head = format::command_card(title, {.rows = summary});
  return head + "\n\n" + format::markdown_table(headers, rows) + "\n\n" + std::string(footer);
}

std::vector<Holder> holders_for_node(const Snapshot& snap, std::string_view node_id,
                                     const std::vector<std::string>& folders) {
  std::set<std::string> keys;
  for (const std::string& f : folders) {
    if (f.empty()) continue;
    keys.insert(cwd_key(f).value_or(f));
  }
  const std::string node_key = platform::unicode::casefold(node_id);
  std::set<std::string> taken;
  std::vector<Holder> out;
  for (const Holder& h : snap.holders) {
    bool match = platform::unicode::casefold(h.node) == node_key;
    if (!match && !h.cwd.empty() && !keys.empty()) {
      match = keys.count(h.cwd) > 0 || keys.count(cwd_key(h.cwd).value_or("")) > 0;
    }
    if (!match || !taken.insert(h.id).second) continue;
    out.push_back(h);
  }
  return out;
}

std::string _short_path(std::string_view path) {
  if (path.empty()) return std::string(kEmDash);
  const std::string home = config::load_context().home.string();
  if (!home.empty()) {
    if (path == home) return "~";
    if (path.size() > home.size() && path.substr(0, home.size()) == home && path[home.size()] == '/') {
      std::string shown = "~";
      shown += path.substr(home.size());
      return shown;
    }
  }
  return std::string(path);
}

std::string _age_label(double started, double now) {
  double diff = std::trunc(now - started);
  long long seconds = diff > 0 ? static_cast<long long>(diff) : 0;
  if (seconds < 60) return std::to_string(seconds) + "s";
  long long minutes = seconds / 60;
  if (minutes < 60) return std::to_string(minutes) + "m";
  return std::to_string(minutes / 60) + "h " + std::to_string(minutes % 60) + "m";
}

}  // namespace vardeko::turngate
