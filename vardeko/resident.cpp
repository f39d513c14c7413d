#include "vardeko/resident.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "platform/json_writer.hpp"
#include "platform/threads.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/records.hpp"
#include "vardeko/agent/os_error.hpp"
#include "vardeko/config/channels.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/config/mcp.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/state/core.hpp"

namespace vardeko::resident {

namespace {

using Json = nlohmann::ordered_json;

// One line, characters outside ASCII as themselves.
std::string one_line(const Json& value) { return platform::json::dumps(value, {.ensure_ascii = false}); }

}  // namespace

ResidentSession::ResidentSession(std::string key, std::shared_ptr<procs::Process> proc, std::string fingerprint)
    : key(std::move(key)), proc(std::move(proc)), fingerprint(std::move(fingerprint)), last_used_(agent::monotonic()) {}

void ResidentSession::append_stderr(std::string line) {
  std::lock_guard lock(mutex_);
  stderr_chunks_.push_back(std::move(line));
}

std::vector<std::string> ResidentSession::stderr_chunks() const {
  std::lock_guard lock(mutex_);
  return stderr_chunks_;
}

double ResidentSession::last_used() const {
  std::lock_guard lock(mutex_);
  return last_used_;
}

void ResidentSession::set_last_used(double seconds) {
  std::lock_guard lock(mutex_);
  last_used_ = seconds;
}

// --- the pool ---------------------------------------------------------------------------

std::shared_ptr<ResidentSession> ResidentPool::get(const std::string& key) {
  std::lock_guard guard(lock_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->first != key) continue;
    if (it->second->proc->poll()) {
      sessions_.erase(it);
      return nullptr;
    }
    return it->second;
  }
  return nullptr;
}

void ResidentPool::put(std::shared_ptr<ResidentSession> session) {
  std::shared_ptr<ResidentSession> replaced;
  {
    std::lock_guard guard(lock_);
    bool stored = false;
    for (auto& entry : sessions_) {
      if (entry.first != session->key) continue;
      if (entry.second != session) replaced = entry.second;
      entry.second = session;
      stored = true;
    }
    if (!stored) sessions_.emplace_back(session->key, session);
  }
  if (replaced) _kill_proc(*replaced->proc);
}

void ResidentPool::kill(const std::string& key) {
  std::shared_ptr<ResidentSession> removed;
  {
    std::lock_guard guard(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->first == key) {
        removed = it->second;
        sessions_.erase(it);
        break;
      }
    }
  }
  if (removed) _kill_proc(*removed->proc);
}

long long ResidentPool::evict_idle(double idle_seconds, std::optional<double> now) {
  double cutoff = now.value_or(agent::monotonic()) - idle_seconds;
  std::vector<std::shared_ptr<ResidentSession>> removed;
  {
    std::lock_guard guard(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (it->second->last_used() < cutoff) {
        removed.push_back(it->second);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& session : removed) _kill_proc(*session->proc);
  return static_cast<long long>(removed.size());
}

void ResidentPool::mark_used(const std::string& key) {
  std::lock_guard guard(lock_);
  for (auto& entry : sessions_) {
    if (entry.first == key) entry.second->set_last_used(agent::monotonic());
  }
}

ResidentPool& pool() {
  static ResidentPool* the_pool = new ResidentPool();  // lives as long as the process
  return *the_pool;
}

// --- keys, lines and fingerprints ---------------------------------------------------------

std::string lane_key(std::string_view profile, std::string_view user_id, std::string_view node,
                     std::optional<std::string_view> thread, std::string_view harness, std::string_view channel) {
  std::string_view thread_part = thread.value_or("");
  if (channel == "telegram") {
    return std::string(profile) + ":" + std::string(user_id) + ":" + std::string(node) + ":" +
           std::string(thread_part) + ":" + std::string(harness);
  }
  std::string key = config::validate_namespace(channel);
  for (std::string_view part : {profile, user_id, node, thread_part, harness}) {
    key += ":";
    if (!part.empty()) key += state::encode_component(part);
  }
  return key;
}

std::string encode_user_line(std::string_view prompt) {
  Json line = Json::object();
  line["type"] = "user";
  Json message = Json::object();
  message["role"] = "user";
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = platform::utf8::to_valid(prompt);
  message["content"] = Json::array({block});
  line["message"] = message;
  return one_line(line) + "\n";
}

std::string fingerprint(const std::vector<std::string>& argv, const std::optional<std::string>& cwd,
                        const std::optional<platform::env::Environment>& extra_env) {
  Json print = Json::object();
  Json args = Json::array();
  for (const auto& arg : argv) args.push_back(platform::utf8::to_valid(arg));
  print["argv"] = args;
  print["cwd"] = cwd ? Json(platform::utf8::to_valid(*cwd)) : Json(nullptr);
  if (extra_env) {
    auto access = extra_env->find(access::TURN_ACCESS_ENV);
    if (access != extra_env->end()) print["turn_access"] = platform::utf8::to_valid(access->second);
    auto home = extra_env->find("TARNIX_HOME");
    if (home != extra_env->end() && !home->second.empty()) print["tarnix_home"] = platform::utf8::to_valid(home->second);
  }
  return one_line(print);
}

bool eligible(std::string_view harness, std::optional<std::string_view> seat_ref, std::optional<std::string_view> slash) {
  if (!config::transport().RESIDENT_ENABLED) return false;
  if (harness != "claude") return false;
  if (seat_ref && !seat_ref->empty()) return false;
  const auto& tarnix_node = config::TARNIX_NODE();
  if (tarnix_node && !tarnix_node->empty()) return false;
  return !(slash && !slash->empty());
}

// --- the process and its readers ------------------------------------------------------------

void _kill_proc(procs::Process& proc) {
  try {
    procs::stop_group(proc, _EVICT_GRACE_S);
    // A child that had to be killed ends at once; collect it here.
    proc.wait(1.0);
  } catch (...) {
    // Dropping a session never fails; the child may then still run.
  }
}

std::shared_ptr<ResidentSession> spawn(const std::string& key, const std::vector<std::string>& argv,
                                       const std::optional<std::string>& cwd, std::string_view harness,
                                       const std::optional<platform::env::Environment>& extra_env) {
  platform::env::Environment env = config::harness_child_env({.harness = std::string(harness)});
  if (extra_env) {
    for (const auto& [name, value] : *extra_env) env[name] = value;
  }
  procs::StartOptions start{.env = std::move(env),
                            .stdin_mode = procs::Stdio::pipe,
                            .stdout_mode = procs::Stdio::pipe,
                            .stderr_mode = procs::Stdio::pipe};
  if (cwd) start.cwd = *cwd;
  auto session = std::make_shared<ResidentSession>(key, procs::spawn_group(argv, start), fingerprint(argv, cwd, extra_env));

  int out_fd = session->proc->take_stdout();
  int err_fd = session->proc->take_stderr();
  std::thread([session, out_fd] {
    platform::threads::set_current_thread_name("vardeko-resident-out");
    try {
      procs::LineReader reader(out_fd);
      while (auto line = reader.next()) session->lines->put(std::move(*line));
    } catch (...) {
      // The queue still learns that the output ended.
    }
    session->lines->put(STREAM_END);
  }).detach();
  std::thread([session, err_fd] {
    platform::threads::set_current_thread_name("vardeko-resident-err");
    try {
      procs::LineReader reader(err_fd);
      while (auto line = reader.next()) session->append_stderr(std::move(*line));
    } catch (...) {
      // What was gathered stays.
    }
  }).detach();

  pool().put(session);
  return session;
}

}  // namespace vardeko::resident
