#include "vardeko/turngate/gate.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/crypto.hpp"
#include "platform/unicode.hpp"
#include "platform/utf8.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/turngate/file.hpp"

namespace vardeko::turngate {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmDash = "\xE2\x80\x94";  // —
constexpr const char* kMetaKeys[] = {"profile", "node", "thread", "harness", "session"};

double system_wall_clock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string meta_text(const Meta& meta, const char* key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

// White space (any Unicode space) removed at both ends.
std::string strip(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  std::size_t pos = 0;
  bool found = false;
  while (pos < text.size()) {
    std::size_t at = pos;
    auto c = platform::utf8::next(text, pos);
    if (!c || !platform::unicode::is_space(*c)) {
      if (!found) begin = at;
      found = true;
      end = pos;
    }
  }
  return found ? std::string(text.substr(begin, end - begin)) : std::string();
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::mutex& gate_lock() {
  static std::mutex lock;
  return lock;
}

std::shared_ptr<TurnGate>& gate_slot() {
  static std::shared_ptr<TurnGate> slot;
  return slot;
}

}  // namespace

// --- Hold -------------------------------------------------------------------------

Hold::Hold(std::shared_ptr<TurnGate> gate, std::string cwd, const Meta& meta)
    : gate_(std::move(gate)), cwd_(std::move(cwd)) {
  hid_ = gate_->acquire(cwd_, meta);
}

Hold::~Hold() {
  gate_->unbind_cancel(hid_);
  gate_->release(cwd_, hid_);
}

// --- Construction and queries ---------------------------------------------------

TurnGate::TurnGate(long long cap_arg, TurnGateOptions options)
    : cap(std::max(1LL, cap_arg)), folder_lock(options.folder_lock), options_(std::move(options)) {
  if (!options_.wall_clock) options_.wall_clock = system_wall_clock;
}

Snapshot TurnGate::snapshot() const {
  std::lock_guard lock(_cv_lock);
  return Snapshot{.running = _running, .queued = _queued, .cap = cap, .holders = _holders};
}

std::optional<std::string> TurnGate::would_wait(std::string_view cwd) const {
  std::lock_guard lock(_cv_lock);
  if (folder_lock && !cwd.empty() && _cwds.find(cwd) != _cwds.end()) return "cwd";
  if (_running >= cap) return "cap";
  return std::nullopt;
}

std::pair<long long, long long> TurnGate::_counts_for_unlocked(std::string_view cwd) const {
  long long running = 0, waiting = 0;
  if (cwd.empty()) return {0, 0};
  for (const Holder& h : _holders) {
    if (h.cwd != cwd) continue;
    if (h.status == RUNNING) ++running;
    if (h.status == WAITING) ++waiting;
  }
  return {running, waiting};
}

std::pair<long long, long long> TurnGate::counts_for(std::string_view cwd) const {
  std::lock_guard lock(_cv_lock);
  return _counts_for_unlocked(cwd);
}

std::string TurnGate::wait_notice(std::string_view reason, std::string_view cwd) const {
  long long running_here = 0, waiting_here = 0, running = 0;
  {
    std::lock_guard lock(_cv_lock);
    std::tie(running_here, waiting_here) = _counts_for_unlocked(cwd);
    running = _running;
  }
  if (reason == "cwd") {
    return "\xE2\x8F\xB3 Waiting " + std::string(kEmDash) + " " + _plural(running_here, "session") +
           " in this folder, " + std::to_string(waiting_here + 1) + " waiting.";
  }
  std::string text = "\xE2\x8F\xB3 Queued. " + std::to_string(running) + " turns running (cap " + std::to_string(cap) + ").";
  if (!cwd.empty()) {
    text += ' ';
    text += _plural(running_here, "session");
    text += " in this folder.";
  }
  return text + " I'll start when a slot opens.";
}

// --- Admission ------------------------------------------------------------------

Holder* TurnGate::_find_unlocked(std::string_view hid) {
  for (Holder& h : _holders) {
    if (h.id == hid) return &h;
  }
  return nullptr;
}

void TurnGate::_remove_holder_unlocked(std::string_view hid) {
  auto it = std::find_if(_holders.begin(), _holders.end(), [&](const Holder& h) { return h.id == hid; });
  if (it != _holders.end()) _holders.erase(it);
}

bool TurnGate::_blocked_unlocked(const std::string& hid, const std::string& cwd) const {
  if (_cancelled.find(hid) != _cancelled.end()) return false;
  if (folder_lock && !cwd.empty() && _cwds.find(cwd) != _cwds.end()) return true;
  return _running >= cap;
}

void TurnGate::_persist_unlocked() const {
  _write_snapshot_file(Snapshot{.running = _running, .queued = _queued, .cap = cap, .holders = _holders});
}

std::string TurnGate::acquire(std::string_view cwd_arg, const Meta& meta) {
  Holder record;
  record.id = platform::crypto::uuid4_hex().substr(0, 8);
  record.cwd = std::string(cwd_arg);
  record.status = std::string(WAITING);
  record.started = options_.wall_clock();
  record.profile = meta_text(meta, kMetaKeys[0]);
  record.node = meta_text(meta, kMetaKeys[1]);
  record.thread = meta_text(meta, kMetaKeys[2]);
  record.harness = meta_text(meta, kMetaKeys[3]);
  record.session = meta_text(meta, kMetaKeys[4]);
  const std::string hid = record.id;
  const std::string cwd = record.cwd;

  std::unique_lock lock(_cv_lock);
  if (Holder* existing = _find_unlocked(hid)) {
    *existing = record;
  } else {
    _holders.push_back(record);
  }
  ++_queued;
  _persist_unlocked();

  try {
    while (_blocked_unlocked(hid, cwd)) {
      if (options_.before_wait) options_.before_wait();
      _cv.wait(lock);
    }
  } catch (...) {
    // The caller never learns the id, so nothing would ever give this
    // holder back: drop it here rather than leave a waiter listed forever.
    _queued = std::max(0LL, _queued - 1);
    _remove_holder_unlocked(hid);
    _cancelled.erase(hid);
    _persist_unlocked();
    _cv.notify_all();
    throw;
  }
  _queued = std::max(0LL, _queued - 1);

  if (_cancelled.erase(hid) > 0) {
    _remove_holder_unlocked(hid);
    _persist_unlocked();
    _cv.notify_all();
    lock.unlock();
    throw TurnCancelled(hid);
  }

  ++_running;
  if (!cwd.empty()) _cwds.insert(cwd);
  if (Holder* held = _find_unlocked(hid)) {
    Holder admitted = record;
    admitted.status = std::string(RUNNING);
    *held = std::move(admitted);
  }
  _persist_unlocked();
  return hid;
}

void TurnGate::note_session(std::string_view hid, std::string_view session_id) {
  if (hid.empty() || session_id.empty()) return;
  std::lock_guard lock(_cv_lock);
  Holder* h = _find_unlocked(hid);
  if (h == nullptr || h->session == session_id) return;
  h->session = std::string(session_id);
  _persist_unlocked();
}

void TurnGate::release(std::string_view cwd, std::string_view hid) {
  std::lock_guard lock(_cv_lock);
  _running = std::max(0LL, _running - 1);
  std::optional<Holder> removed;
  if (!hid.empty()) {
    auto it = std::find_if(_holders.begin(), _holders.end(), [&](const Holder& h) { return h.id == hid; });
    if (it != _holders.end()) {
      removed = *it;
      _holders.erase(it);
    }
    if (auto c = _cancelled.find(hid); c != _cancelled.end()) _cancelled.erase(c);
    if (auto cb = _cancel_cbs.find(hid); cb != _cancel_cbs.end()) _cancel_cbs.erase(cb);
  }
  if (!removed && !cwd.empty()) {
    auto it = std::find_if(_holders.begin(), _holders.end(),
                           [&](const Holder& h) { return h.cwd == cwd && h.status == RUNNING; });
    if (it != _holders.end()) {
      removed = *it;
      _holders.erase(it);
    }
  }
  std::string folder = removed ? removed->cwd : std::string(cwd);
  if (!folder.empty()) {
    bool still_running = std::any_of(_holders.begin(), _holders.end(),
                                     [&](const Holder& h) { return h.cwd == folder && h.status == RUNNING; });
    if (!still_running) _cwds.erase(folder);
  }
  _persist_unlocked();
  _cv.notify_all();
}

void TurnGate::bind_cancel(const std::string& hid, CancelCallback callback) {
  CancelCallback stop_now;
  {
    std::lock_guard lock(_cv_lock);
    const Holder* h = _find_unlocked(hid);
    if (h == nullptr) return;
    _cancel_cbs[hid] = callback;
    // A running turn killed before it bound its callback was only marked;
    // stop it now instead of letting it run on while the chat was told it
    // stops.
    if (h->status == RUNNING && _cancelled.find(hid) != _cancelled.end()) stop_now = std::move(callback);
  }
  if (stop_now) stop_now();
}

void TurnGate::unbind_cancel(const std::string& hid) {
  std::lock_guard lock(_cv_lock);
  if (auto it = _cancel_cbs.find(hid); it != _cancel_cbs.end()) _cancel_cbs.erase(it);
}

Hold TurnGate::hold(std::string cwd, const Meta& meta) { return Hold(shared_from_this(), std::move(cwd), meta); }

// --- Lookup and cancellation -------------------------------------------------------

std::pair<std::optional<Holder>, std::string> TurnGate::find(std::string_view token, std::string_view cwd) const {
  const std::string needle = platform::unicode::lower(strip(token));
  if (needle.empty() || needle == "-" || needle == kEmDash) return {std::nullopt, "missing"};
  std::vector<Holder> pool;
  {
    std::lock_guard lock(_cv_lock);
    for (const Holder& h : _holders) {
      if (cwd.empty() || h.cwd == cwd) pool.push_back(h);
    }
  }
  std::vector<const Holder*> exact;
  for (const Holder& h : pool) {
    if (platform::unicode::lower(h.id) == needle ||
        (!h.session.empty() && platform::unicode::lower(h.session) == needle)) {
      exact.push_back(&h);
    }
  }
  if (exact.size() == 1) return {*exact.front(), ""};
  std::vector<const Holder*> prefix;
  for (const Holder& h : pool) {
    bool match = starts_with(platform::unicode::lower(h.id), needle);
    if (!match && !h.session.empty()) {
      match = starts_with(platform::unicode::lower(h.session), needle) ||
              platform::unicode::lower(_short_id(h.session)) == needle;
    }
    if (match) prefix.push_back(&h);
  }
  if (prefix.size() == 1) return {*prefix.front(), ""};
  if (prefix.size() > 1) return {std::nullopt, "ambiguous"};
  return {std::nullopt, "missing"};
}

std::optional<Holder> TurnGate::kill(const std::string& hid) {
  Holder record;
  CancelCallback callback;
  {
    std::lock_guard lock(_cv_lock);
    const Holder* h = _find_unlocked(hid);
    if (h == nullptr) return std::nullopt;
    record = *h;
    _cancelled.insert(hid);
    if (auto it = _cancel_cbs.find(hid); it != _cancel_cbs.end()) callback = it->second;
    _cv.notify_all();
  }
  if (record.status == RUNNING && callback) callback();
  return record;
}

std::vector<Holder> TurnGate::prune(std::string_view cwd) {
  std::vector<Holder> dropped;
  std::lock_guard lock(_cv_lock);
  for (const Holder& h : _holders) {
    if (h.status != WAITING) continue;
    if (!cwd.empty() && h.cwd != cwd) continue;
    _cancelled.insert(h.id);
    dropped.push_back(h);
  }
  if (!dropped.empty()) _cv.notify_all();
  return dropped;
}

// --- The process-wide gate ------------------------------------------------------------

std::shared_ptr<TurnGate> gate() {
  std::lock_guard lock(gate_lock());
  auto& slot = gate_slot();
  if (!slot) {
    const auto& settings = config::transport();
    slot = std::make_shared<TurnGate>(settings.MAX_TURNS, TurnGateOptions{.folder_lock = settings.FOLDER_LOCK});
  }
  return slot;
}

std::shared_ptr<TurnGate> reset(std::optional<long long> cap, std::optional<bool> folder_lock) {
  std::lock_guard lock(gate_lock());
  const auto& settings = config::transport();
  auto fresh = std::make_shared<TurnGate>(cap.value_or(settings.MAX_TURNS),
                                          TurnGateOptions{.folder_lock = folder_lock.value_or(settings.FOLDER_LOCK)});
  gate_slot() = fresh;
  _write_snapshot_file(Snapshot{.running = 0, .queued = 0, .cap = fresh->cap, .holders = {}});
  return fresh;
}

// --- Helpers ------------------------------------------------------------------------------

std::optional<std::string> cwd_key(std::optional<std::string_view> working_dir) {
  if (!working_dir || working_dir->empty()) return std::nullopt;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(std::string(*working_dir)), ec);
  if (ec) return std::nullopt;
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) return std::nullopt;
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string _plural(long long n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

std::string _short_id(std::optional<std::string_view> value) {
  std::string text = strip(value.value_or(""));
  if (text.empty()) return std::string(kEmDash);
  if (platform::utf8::length(text) <= 10) return text;
  return platform::utf8::prefix(text, 8);
}

}  // namespace vardeko::turngate
