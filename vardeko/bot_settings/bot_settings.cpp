#include "vardeko/bot_settings/bot_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/efforts.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/config/models.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/config/providers.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/state/json.hpp"

namespace vardeko::bot_settings {
namespace fs = std::filesystem;

// --- The installation observation and the daemon test ---------------------------

fs::path _observation_path() { return config::STATE_DIR() / std::string(OBSERVATION_FILE_NAME); }

namespace {

// The installation defaults as this process holds them. The three keys the
// observation must never set, the two providers, and the intake, done and
// reply-length switches that only people choose are fixed here.
nlohmann::ordered_json installation_defaults() {
  const std::string& harness = config::DEFAULT_HARNESS();
  const std::string& ack = config::turn_features().DEFAULT_ACK_MODE;
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["harness"] = config::is_valid_harness(harness) ? harness : std::string("claude");
  d["claude.model"] = config::AGENT_MODEL();
  d["claude.effort"] = config::AGENT_EFFORT();
  d["codex.model"] = config::CODEX_MODEL();
  d["codex.effort"] = config::CODEX_EFFORT();
  d["opencode.model"] = config::OPENCODE_MODEL();
  d["opencode.effort"] = config::OPENCODE_EFFORT();
  d["orv.model"] = config::ORV_MODEL();
  d["orv.effort"] = config::ORV_EFFORT();
  d["grok.model"] = config::GROK_MODEL();
  d["grok.effort"] = config::GROK_EFFORT();
  d["stream"] = config::DEFAULT_STREAM_MODE();
  d["ack.mode"] = (ack == "on" || ack == "off") ? ack : std::string("off");
  d["ack.model"] = config::turn_features().DEFAULT_ACK_MODEL;
  d["ack.judge"] = config::turn_features().DEFAULT_ACK_JUDGE;
  d["handoff"] = config::turn_features().DEFAULT_HANDOFF_MODE;
  d["timeout.idle-seconds"] = config::AGENT_IDLE_TIMEOUT();
  d["timeout.max-seconds"] = config::AGENT_MAX_TIMEOUT();
  d["intake"] = "auto";
  d["done"] = false;
  d["stream.qim"] = false;
  return d;
}

}  // namespace

nlohmann::ordered_json record_installation_observation() {
  install_store();
  config::ensure_state_dir();
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  nlohmann::ordered_json observation = nlohmann::ordered_json::object();
  observation["schema_version"] = 1;
  observation["contract"] = std::string(CONTRACT_ID);
  observation["pid"] = static_cast<long long>(::getpid());
  observation["recorded_at"] = static_cast<long long>(now.count());
  observation["assistant_name_pin"] = _assistant_name_pin_now();
  observation["timeout_max_origin"] = config::timeouts().AGENT_MAX_TIMEOUT_ORIGIN;
  observation["defaults"] = installation_defaults();
  _atomic_json(_observation_path(), observation);
  return observation;
}

std::optional<nlohmann::ordered_json> read_observation() {
  auto value = state::_load_json(_observation_path());
  if (!value || !value->is_object()) return std::nullopt;
  auto contract = value->find("contract");
  if (contract == value->end() || !contract->is_string() || contract->get_ref<const std::string&>() != CONTRACT_ID) {
    return std::nullopt;
  }
  auto defaults = value->find("defaults");
  if (defaults == value->end() || !defaults->is_object()) return std::nullopt;
  return value;
}

namespace {

// Closes the probe's descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool _daemon_running() {
  config::ensure_state_dir();
  const fs::path& path = config::state_paths().LOCK_FILE;
  // A handle of our own: a flock lock belongs to the open file, so the daemon's
  // lock refuses this handle even inside the daemon's own process.
  Descriptor fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return false;
  try {
    if (!platform::try_lock_fd(fd.get(), platform::LockMode::exclusive)) return true;
  } catch (const platform::files::FileError&) {
    // The lock could not be asked for at all: count the daemon as running
    // rather than let a change slip past it.
    return true;
  }
  platform::unlock_fd(fd.get());
  return false;
}

std::optional<long long> _lock_pid() {
  try {
    return config::_parse_int(platform::files::read_text(config::state_paths().LOCK_FILE));
  } catch (const platform::files::FileError&) {
    return std::nullopt;
  }
}

bool _recorded_by_lock_holder(const nlohmann::ordered_json& observation) {
  std::optional<long long> lock_pid = _lock_pid();
  if (!observation.is_object()) return false;
  auto pid = observation.find("pid");
  if (pid == observation.end() || pid->is_null()) return !lock_pid.has_value();
  if (!lock_pid) return false;
  if (pid->is_number_integer()) {
    if (pid->is_number_unsigned()) {
      return *lock_pid >= 0 && pid->get<unsigned long long>() == static_cast<unsigned long long>(*lock_pid);
    }
    return pid->get<long long>() == *lock_pid;
  }
  if (pid->is_number_float()) return pid->get<double>() == static_cast<double>(*lock_pid);
  return false;
}

// --- The write gate and the readiness of a profile ------------------------------

void _writes_allowed() {
  auto observation = read_observation();
  if (_daemon_running()) {
    if (!observation || !_recorded_by_lock_holder(*observation)) {
      throw SettingsError("unsupported", std::string(UNSUPPORTED_BRIDGE_MESSAGE));
    }
    return;
  }
  if (!observation) throw SettingsError("not_ready", std::string(NOT_RECORDED_MESSAGE));
}

bool service_ready(std::string_view profile) {
  if (!read_observation()) return false;
  try {
    _verified_bot_id(profile);
    return true;
  } catch (const SettingsError&) {
    return false;
  }
}

bool _observation_without_bot_id(std::string_view profile) {
  if (!read_observation()) return false;
  try {
    _verified_bot_id(profile);
    return false;
  } catch (const SettingsError&) {
    return true;
  }
}

// --- The assistant-name pin ---------------------------------------------------

std::string _assistant_name_pin_now() {
  auto value = platform::env::get("VARDEKO_ASSISTANT_NAME");
  if (!value || config::_is_blank_name(*value)) return "";
  return config::sanitize_assistant_name(*value);
}

std::string _stored_assistant_name_pin(const std::optional<nlohmann::ordered_json>& observation) {
  if (!observation || !observation->is_object()) return "";
  auto pin = observation->find("assistant_name_pin");
  if (pin == observation->end() || !pin->is_string()) return "";
  const auto& text = pin->get_ref<const std::string&>();
  if (config::_is_blank_name(text)) return "";
  return config::sanitize_assistant_name(text);
}

std::optional<std::string> _live_daemon_assistant_name_pin() {
  std::error_code ec;
  // Asked first so that a process with no daemon ever started creates nothing.
  if (!fs::exists(config::state_paths().LOCK_FILE, ec)) return std::nullopt;
  if (!_daemon_running()) return std::nullopt;
  auto observation = read_observation();
  if (!observation || !_recorded_by_lock_holder(*observation)) return std::nullopt;
  std::string pin = _stored_assistant_name_pin(observation);
  if (pin.empty()) return std::nullopt;
  return pin;
}

std::optional<std::string> assistant_name_pin() {
  std::string own = _assistant_name_pin_now();
  if (!own.empty()) return own;
  return _live_daemon_assistant_name_pin();
}

void refuse_pinned_assistant_name() {
  if (assistant_name_pin()) {
    throw SettingsError("invalid_request", std::string(ASSISTANT_NAME_PIN_MESSAGE));
  }
}

}  // namespace vardeko::bot_settings
