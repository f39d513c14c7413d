// The turn driver: one agent turn from its dials to its AgentResult. The
// steps run in the order of one turn: opening and time budget, executable
// and orv route checks, command line, prompt, launch setup, the launch
// section (first launch, orv continuations, the empty-resume retry), the
// stop reasons of the last run and the reading of its result.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/json_writer.hpp"
#include "platform/utf8.hpp"
#include "vardeko/access/turn.hpp"
#include "vardeko/agent/argv.hpp"
#include "vardeko/agent/child_env.hpp"
#include "vardeko/agent/codex_skills.hpp"
#include "vardeko/agent/constants.hpp"
#include "vardeko/agent/driver_helpers.hpp"
#include "vardeko/agent/execute.hpp"
#include "vardeko/agent/failure_replies.hpp"
#include "vardeko/agent/framing.hpp"
#include "vardeko/agent/log.hpp"
#include "vardeko/agent/orv_input.hpp"
#include "vardeko/agent/orv_progress.hpp"
#include "vardeko/agent/os_error.hpp"
#include "vardeko/agent/resident_run.hpp"
#include "vardeko/agent/sessions.hpp"
#include "vardeko/agent/stream_codex.hpp"
#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/agent/stream_results.hpp"
#include "vardeko/agent/stream_terminal.hpp"
#include "vardeko/agent/turn.hpp"
#include "vardeko/agent/monitor_launch.hpp"
#include "vardeko/apierrors/excerpt.hpp"
#include "vardeko/apierrors/opencode.hpp"
#include "vardeko/apierrors/provider.hpp"
#include "vardeko/apierrors/signatures.hpp"
#include "vardeko/apierrors/sign_in.hpp"
#include "vardeko/apierrors/usage_limit.hpp"
#include "vardeko/cli_catalog.hpp"
#include "vardeko/config/harness.hpp"
#include "vardeko/config/harness_catalogue.hpp"
#include "vardeko/config/mcp.hpp"
#include "vardeko/config/models.hpp"
#include "vardeko/config/paths.hpp"
#include "vardeko/config/prompts.hpp"
#include "vardeko/config/timeouts.hpp"
#include "vardeko/config/transport.hpp"
#include "vardeko/config/turns.hpp"
#include "vardeko/opencode_completion.hpp"
#include "vardeko/orv_completion.hpp"
#include "vardeko/orv_recovery.hpp"
#include "vardeko/orv_routes/capabilities.hpp"
#include "vardeko/orv_routes/catalog.hpp"
#include "vardeko/orv_routes/replies.hpp"
#include "vardeko/passcode.hpp"
#include "vardeko/request_router_host.hpp"
#include "vardeko/resident.hpp"
#include "vardeko/state/scan.hpp"
#include "vardeko/state/threads.hpp"
#include "vardeko/turnstore.hpp"

namespace vardeko::agent {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view WARN = "\u26A0\uFE0F ";
constexpr std::string_view UNREADABLE_REPLY = "\u26A0\uFE0F I got an unreadable response from the session.";

bool given(const std::optional<std::string>& value) { return value && !value->empty(); }
std::string text_or(const std::optional<std::string>& value, std::string_view fallback) {
  return given(value) ? *value : std::string(fallback);
}

const Json* member(const Json* object, const char* key) {
  if (!object || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}
bool text_is(const Json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}
bool truthy(const Json* value) {
  if (!value || value->is_null()) return false;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string() || value->is_array() || value->is_object()) return !value->empty();
  return true;
}
std::optional<std::string> nonempty_text(const Json* value) {
  if (value && value->is_string() && !value->get_ref<const std::string&>().empty()) return value->get<std::string>();
  return std::nullopt;
}

// The result event written with ", " and ": " and ASCII escapes.
std::string event_json(const Json& event) { return platform::json::dumps(event); }

std::string first_chars(std::string_view text, std::size_t count) { return platform::utf8::prefix(text, count); }

std::string strip(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return "";
  std::size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(start, end - start + 1));
}

// A canonical version-4 UUID: 8-4-4-4-12 lower-case hexadecimal digits.
std::string new_uuid() {
  std::string hex = platform::crypto::uuid4_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A file-not-found error of a launch: the executable could not be found.
bool is_missing_program(const std::exception& error) {
  if (const auto* spawn = dynamic_cast<const platform::process::SpawnError*>(&error)) {
    return spawn->error_number() == ENOENT;
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code() == std::errc::no_such_file_or_directory;
  }
  return false;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the turn's opencode note file on every way out of the launch
// section; a file already gone is no failure.
class NoteFileCleanup {
 public:
  explicit NoteFileCleanup(const std::optional<std::filesystem::path>& path) : path_(path) {}
  ~NoteFileCleanup() {
    if (!path_) return;
    std::error_code ignored;
    std::filesystem::remove(*path_, ignored);
  }
  NoteFileCleanup(const NoteFileCleanup&) = delete;
  NoteFileCleanup& operator=(const NoteFileCleanup&) = delete;

 private:
  std::optional<std::filesystem::path> path_;
};

// The prompt already reached a resident process when its resident run
// failed: running it again one-shot would run the request twice.
class ResidentDeliveredError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One turn: the variables of the driver and the steps that read and change
// them. Every closure of the turn is a member function, so it reads the
// values current at the time of the call.
class Turn {
 public:
  explicit Turn(const DriverArguments& args) : a_(args), o_(args.options) {
    clock_ = args.clock ? args.clock : [] { return monotonic(); };
    session_id_ = args.session_id;
  }

  AgentResult run();

 private:
  // --- results ---------------------------------------------------------------------------
  AgentResult refused(std::string reply) const {
    return AgentResult{.reply = std::move(reply), .session_id = a_.session_id, .ok = false};
  }

  // --- opening, checks, command line, prompt, setup ---------------------------------------
  std::optional<AgentResult> open();
  std::optional<AgentResult> prelaunch_checks();
  std::optional<AgentResult> route_checks();
  std::optional<double> remaining() const;
  std::vector<std::string> base_argv(const std::optional<std::string>& resume, std::optional<double> left) const;
  std::vector<std::string> wrap_argv(const std::vector<std::string>& base) const;
  std::optional<AgentResult> command_line();
  std::optional<AgentResult> compose_prompt();
  void launch_setup();
  bool orv_session_elsewhere(const std::string& candidate) const;

  // --- the launch section ------------------------------------------------------------------
  Outcome launch(const std::vector<std::string>& argv, const std::string& prompt, std::optional<double> timeout);
  std::optional<std::string> kept_session(const std::optional<std::string>& chosen) const;
  std::optional<AgentResult> launch_section();
  AgentResult missing_program() const;
  std::optional<AgentResult> continuation_loop();
  std::string decline_reply(const Json& event, std::string_view fallback) const;
  AgentResult stop_for_deadline() const;
  std::string compatibility_prompt() const;
  // The orv input options of this turn's note, program and attachments.
  OrvInputOptions orv_input_options() const;
  std::optional<AgentResult> empty_resume_retry();

  // --- reading the outcome -----------------------------------------------------------------
  std::optional<std::string> kept_exit_session() const;
  std::optional<AgentResult> stop_reasons();
  std::optional<AgentResult> route_outcome();
  AgentResult route_failure(const std::optional<std::string>& code) const;
  std::optional<AgentResult> codex_failure_kinds();
  std::optional<AgentResult> failed_exit();
  AgentResult final_result();
  std::optional<AgentResult> unfinished_run(const Json& event, const ParseResult& parsed,
                                            const std::optional<Usage>& usage) const;

  bool sent_image() const {
    return o_.attachment_kind == "image" || (o_.attachment_paths && !o_.attachment_paths->empty());
  }
  bool sent_file() const {
    const bool other_kind = o_.attachment_kind && *o_.attachment_kind != "transcribed_audio" && *o_.attachment_kind != "image";
    return o_.attachment_path.has_value() && other_kind && !sent_image();
  }
  std::vector<std::string> abandoned_list() const {
    return std::vector<std::string>(abandoned_.begin(), abandoned_.end());
  }

  const DriverArguments& a_;
  const RunOptions& o_;
  std::function<double()> clock_;

  // Values of the turn.
  std::optional<std::string> session_id_;
  std::string harness_;
  std::string stream_mode_;
  double started_at_ = 0.0;
  std::optional<Seconds> max_timeout_;
  std::string max_timeout_origin_;
  std::string program_;
  bool continuous_orv_ = false;
  std::string note_;
  std::optional<orv_routes::Route> route_record_;
  std::optional<std::string> model_;
  std::optional<std::string> effort_;
  bool orv_effort_from_route_ = false;
  std::optional<std::string> grok_new_id_;
  std::vector<std::string> argv_;
  std::optional<std::string> working_dir_;
  double idle_timeout_ = 0.0;
  std::unique_ptr<apierrors::StderrMonitor> monitor_;
  std::optional<Seconds> stall_timeout_;
  std::optional<std::string> prompt_system_note_;
  std::string skill_prefix_;
  std::optional<std::vector<std::string>> codex_skill_headers_;
  std::string prompt_;
  std::function<void(const std::string&, bool)> on_submission_;
  std::optional<std::string> cwd_;
  bool use_resident_ = false;
  platform::env::Environment extra_env_;
  std::optional<std::filesystem::path> opencode_note_path_;
  ProgressCallback launch_on_progress_;
  std::shared_ptr<OrvLogicalProgress> orv_relay_;
  std::set<std::string> abandoned_;
  std::optional<state::Principal> lane_principal_;
  std::string lane_node_;
  std::optional<std::string> admitted_thread_;

  // The launch section and its outcome.
  Outcome outcome_;
  int compatibility_launches_ = 0;
  std::vector<std::string> compatibility_relayed_;
  bool compatibility_prompt_sent_ = false;
  std::optional<std::string> safe_session_id_;
  Json event_ = Json::object();
  std::optional<orv_recovery::CompatibilityRequest> request_;
  bool pivot_only_ = false;
};

// --- opening (time budget) ---------------------------------------------------------------------

std::optional<AgentResult> Turn::open() {
  harness_ = o_.harness;
  const auto& valid = config::VALID_HARNESSES();
  if (std::find(valid.begin(), valid.end(), harness_) == valid.end()) return refused(unknown_harness_reply(harness_));
  stream_mode_ = config::normalize_stream_mode(o_.stream_mode).value_or("chatty");
  started_at_ = clock_();
  const std::string& configured_origin = config::timeouts().AGENT_MAX_TIMEOUT_ORIGIN;
  if (std::holds_alternative<DefaultTimeout>(o_.max_timeout)) {
    max_timeout_ = Seconds(config::AGENT_MAX_TIMEOUT());
    max_timeout_origin_ = text_or(o_.max_timeout_origin, configured_origin);
  } else {
    max_timeout_ = std::get<std::optional<Seconds>>(o_.max_timeout);
    max_timeout_origin_ = text_or(o_.max_timeout_origin, "explicit");
  }
  if (max_timeout_ && (!std::isfinite(max_timeout_->value) || max_timeout_->value <= 0)) {
    return refused(std::string(INVALID_TIME_LIMIT_REPLY));
  }
  return std::nullopt;
}

std::optional<double> Turn::remaining() const {
  if (!max_timeout_) return std::nullopt;
  return std::max(0.0, max_timeout_->value - (clock_() - started_at_));
}

// --- executable, ceiling, note and route checks -----------------------------------------------

std::optional<AgentResult> Turn::prelaunch_checks() {
  static const std::map<std::string, std::optional<std::string> RunOptions::*> per_turn{
      {"claude", &RunOptions::claude_bin},
      {"codex", &RunOptions::codex_bin},
      {"opencode", &RunOptions::opencode_bin},
      {"orv", &RunOptions::orv_bin},
      {"grok", &RunOptions::grok_bin}};
  const std::optional<std::string>& own = o_.*(per_turn.at(harness_));
  program_ = given(own) ? *own : text_or(config::harness_bin(harness_), harness_);

  const std::string& configured_origin = config::timeouts().AGENT_MAX_TIMEOUT_ORIGIN;
  const bool no_seat = !given(o_.seat_ref);
  const bool no_node = !given(config::TARNIX_NODE());
  if (harness_ == "orv" && given(o_.orv_route) && (max_timeout_origin_ == "default" || !max_timeout_) && no_seat &&
      no_node) {
    try {
      continuous_orv_ = orv_recovery::continuous_capability(orv_routes::_query(program_, {"capabilities"}));
    } catch (const orv_routes::RouteError&) {
      continuous_orv_ = false;
    }
  }
  const Seconds configured_max(config::AGENT_MAX_TIMEOUT());
  if (continuous_orv_ && max_timeout_origin_ == "default" && configured_origin == "default") {
    max_timeout_ = std::nullopt;
  } else if (!max_timeout_ && !(continuous_orv_ && configured_origin == "default")) {
    max_timeout_ = configured_max;
  }
  if (harness_ == "orv" && configured_origin == "environment") {
    if (!max_timeout_ || configured_max.value < max_timeout_->value) max_timeout_ = configured_max;
  }

  note_ = text_or(o_.system_note, config::TELEGRAM_SYSTEM_NOTE());
  model_ = o_.model;
  effort_ = o_.effort;
  orv_effort_from_route_ = o_.orv_effort_from_route;
  if (!given(o_.orv_route)) return std::nullopt;
  try {
    return route_checks();
  } catch (const orv_routes::RouteError& error) {
    return refused(std::string(WARN) + error.what());
  }
}

std::optional<AgentResult> Turn::route_checks() {
  using orv_routes::RouteError;
  if (harness_ != "orv" || !o_.access_context) throw RouteError("Explicit ORV routes require an authenticated local owner.");
  orv_routes::owner_check(*o_.access_context);
  if (given(o_.seat_ref)) throw RouteError("Explicit ORV routes cannot load local owner credentials on a remote seat.");
  if (given(config::TARNIX_NODE())) {
    throw RouteError(
        "Explicit ORV routes cannot use owner credentials through the governed launcher. Credential delegation is not "
        "available.");
  }
  route_record_ = orv_routes::route(*o_.orv_route, program_);
  const orv_routes::Route& r = *route_record_;
  const std::string saved_model = text_or(model_, "auto");
  const std::string saved_effort = text_or(effort_, "auto");
  if (saved_effort == "auto" && !orv_effort_from_route_) {
    r.validate_dials(saved_model, "auto");
    orv_routes::ResolvedLaunch resolved = orv_routes::resolve_saved_auto(r, saved_model);
    effort_ = resolved.effort;
    model_ = saved_model == "auto" ? resolved.model : std::optional<std::string>(saved_model);
    orv_effort_from_route_ = true;
  } else if (saved_model == "auto" && !orv_effort_from_route_) {
    r.validate_dials("auto", saved_effort);
    model_ = r.default_model;
    effort_ = saved_effort;
  } else {
    model_ = saved_model == "auto" ? r.default_model : saved_model;
    effort_ = saved_effort;
  }
  if (orv_effort_from_route_ && r.discovery()) {
    if (auto problem = r.selection_problem(model_.value_or(""), effort_.value_or(""))) {
      if (!problem->empty()) throw RouteError("Not saved. " + *problem);
    }
    orv_routes::validate_launch_args(program_, {model_.value_or(""), effort_.value_or("")});
  } else {
    r.validate_dials(model_.value_or(""), effort_.value_or(""));
  }
  const orv_routes::AuthStatus status = orv_routes::auth_status(r, program_);
  const std::string& cs = status.credential_state;
  if (!(cs == "present" || (cs == "expired" && status.refreshable))) {
    const std::string code = cs == "missing" ? "credential_missing" : cs == "expired" ? "auth_expired" : "credential_unavailable";
    return refused(orv_routes::error_reply(code, &r));
  }
  static const std::set<std::string, std::less<>> toolsets{"chat", "web", "ops", "coding"};
  if (!toolsets.contains(o_.orv_toolset)) throw RouteError("The ORV toolset selection is invalid.");
  orv_routes::note_launch(o_.access_context->principal, *o_.orv_route, effort_);
  return std::nullopt;
}

// --- command line ------------------------------------------------------------------------------

std::vector<std::string> Turn::base_argv(const std::optional<std::string>& resume, std::optional<double> left) const {
  ArgvOptions options;
  options.harness = harness_;
  if (harness_ == "claude") options.claude_bin = program_;
  if (harness_ == "codex") options.codex_bin = program_;
  if (harness_ == "opencode") options.opencode_bin = program_;
  if (harness_ == "orv") options.orv_bin = program_;
  if (harness_ == "grok") options.grok_bin = program_;
  options.opencode_model = text_or(model_, config::OPENCODE_MODEL());
  options.model = text_or(model_, config::AGENT_MODEL());
  options.codex_model = text_or(model_, config::CODEX_MODEL());
  options.orv_model = text_or(model_, config::ORV_MODEL());
  options.orv_provider = o_.provider;
  options.orv_route = o_.orv_route;
  options.orv_toolset = o_.orv_toolset;
  options.opencode_provider = o_.provider;
  options.grok_model = text_or(model_, config::GROK_MODEL());
  options.effort = effort_;
  if (harness_ == "codex" && o_.attachment_kind == "image") options.image_path = o_.attachment_path;
  if (harness_ == "codex") options.image_paths = o_.attachment_paths;
  options.steer_settings = o_.steer_settings;
  options.orv_steer_file = o_.orv_steer_file;
  if (harness_ == "orv" && left) options.orv_deadline_ms = orv_recovery::deadline_ms(*left);
  if (harness_ == "claude" && o_.tool_scope != "chat") options.mcp_config_path = config::tarnix_mcp_config_path(o_.node_id);
  options.slash = o_.slash;
  options.system_note = note_;
  options.tool_scope = o_.tool_scope;
  options.grok_session_id = grok_new_id_;
  return build_argv(resume, options);
}

std::vector<std::string> Turn::wrap_argv(const std::vector<std::string>& base) const {
  if (given(o_.seat_ref)) {
    std::vector<std::string> out{config::TARNIX_BIN(), "exec", "--shared", *o_.seat_ref};
    if (!harness_.empty()) out.insert(out.end(), {"--harness", harness_});
    if (given(o_.seat_label)) out.insert(out.end(), {"--label", *o_.seat_label});
    Json array = Json::array();
    for (const auto& item : base) array.push_back(item);
    out.insert(out.end(), {"--argv-b64", passcode::_b64encode(platform::json::dumps(array))});
    return out;
  }
  if (const auto& node = config::TARNIX_NODE(); given(node)) {
    std::vector<std::string> out{config::TARNIX_BIN(), "exec", *node, "--"};
    out.insert(out.end(), base.begin(), base.end());
    return out;
  }
  return base;
}

std::optional<AgentResult> Turn::command_line() {
  if (harness_ == "grok" && !given(session_id_)) grok_new_id_ = new_uuid();
  working_dir_ = o_.working_dir ? *o_.working_dir : config::transport().WORKING_DIR.string();
  try {
    argv_ = base_argv(session_id_, remaining());
  } catch (const cli_catalog::UnlistedModel& error) {
    return refused(error.what());
  }
  if (given(o_.seat_ref)) working_dir_ = std::nullopt;
  argv_ = wrap_argv(argv_);
  idle_timeout_ = o_.idle_timeout ? *o_.idle_timeout : static_cast<double>(config::AGENT_IDLE_TIMEOUT());
  if (harness_ == "opencode") {
    const auto& settings = config::opencode();
    idle_timeout_ = static_cast<double>(settings.OPENCODE_IDLE_TIMEOUT);
    if (settings.OPENCODE_PRINT_LOGS) {
      monitor_ = std::make_unique<apierrors::StderrMonitor>(settings.OPENCODE_ERROR_STRIKES);
      if (settings.OPENCODE_LOG_LEVEL == "DEBUG" || settings.OPENCODE_LOG_LEVEL == "INFO") {
        stall_timeout_ = Seconds(settings.OPENCODE_STALL_TIMEOUT);
      }
    }
  }
  return std::nullopt;
}

// --- prompt --------------------------------------------------------------------------------------

std::optional<AgentResult> Turn::compose_prompt() {
  const bool slash = given(o_.slash);
  if (!slash && STDIN_NOTE_HARNESSES().contains(harness_) && !given(o_.orv_route)) prompt_system_note_ = note_;
  if (harness_ == "codex" && !slash) {
    if (given(session_id_)) {
      auto [prefix, headers] = _codex_resume_skill_plan(note_, *session_id_);
      skill_prefix_ = prefix;
      codex_skill_headers_ = headers;
      const std::string bot_prefix = codex_resume_bot_prefix(note_, {.bot_context = o_.bot_context});
      if (!bot_prefix.empty()) skill_prefix_ = skill_prefix_.empty() ? bot_prefix : bot_prefix + "\n\n" + skill_prefix_;
    } else {
      codex_skill_headers_ = _codex_fresh_skill_headers(note_);
    }
  }
  if (slash) {
    prompt_ = a_.text;
  } else {
    prompt_ = frame_prompt(a_.text, {.system_note = prompt_system_note_,
                                     .attachment_path = o_.attachment_path,
                                     .attachment_paths = o_.attachment_paths,
                                     .attachment_kind = o_.attachment_kind,
                                     .outbox_path = o_.outbox_path,
                                     .fanout = o_.fanout,
                                     .handoff = o_.handoff,
                                     .handoff_from = o_.handoff_from,
                                     .handoff_when = o_.handoff_when,
                                     .keep_block = o_.keep_block,
                                     .request_block = o_.request_block});
  }
  if (!skill_prefix_.empty()) prompt_ = skill_prefix_ + "\n\n" + prompt_;
  if (given(o_.recovery_brief) && !slash) prompt_ = *o_.recovery_brief + "\n\n" + prompt_;
  if (given(o_.orv_route)) {
    try {
      OrvInputOptions input = orv_input_options();
      input.request_block = o_.request_block;
      prompt_ = _orv_sdk_input(a_.text, input);
    } catch (const orv_routes::ImagesUnsupported&) {
      return refused(orv_routes::error_reply(
          "unsupported_input", route_record_ ? &*route_record_ : nullptr,
          {.sent_image = true, .images_disabled_flag = true}));
    } catch (const orv_routes::RouteError& error) {
      return refused(std::string(WARN) + error.what());
    }
  }
  if (given(o_.request_block) && !slash) {
    std::optional<std::string> turn_id;
    if (given(o_.outbox_path)) turn_id = std::filesystem::path(*o_.outbox_path).filename().string();
    on_submission_ = request_router_host::delivery_receipt(
        *o_.request_block,
        {.profile = o_.profile,
         .turn_id = turn_id,
         .owner_text = a_.text,
         .carried_context = {o_.handoff, o_.keep_block, note_, skill_prefix_, o_.recovery_brief}});
  }
  return std::nullopt;
}

// --- launch setup --------------------------------------------------------------------------------

void Turn::launch_setup() {
  if (given(working_dir_)) cwd_ = *working_dir_;
  if (given(o_.resident_key)) {
    use_resident_ = resident::eligible(harness_, o_.seat_ref ? std::optional<std::string_view>(*o_.seat_ref) : std::nullopt,
                                       o_.slash ? std::optional<std::string_view>(*o_.slash) : std::nullopt);
  }
  std::optional<std::string_view> profile;
  if (o_.profile) profile = *o_.profile;
  for (const auto& [name, value] : config::turn_send_env(profile)) extra_env_[name] = value;
  if (given(o_.tarnix_home) && !given(o_.seat_ref)) extra_env_["TARNIX_HOME"] = *o_.tarnix_home;
  if (given(o_.orv_route)) extra_env_[std::string(ORV_ROUTE_MARKER)] = *o_.orv_route;
  if (harness_ == "orv" && given(session_id_)) extra_env_[std::string(ORV_RESUME_MARKER)] = *session_id_;
  if (harness_ == "codex" && a_.codex_home) extra_env_["CODEX_HOME"] = *a_.codex_home;
  for (const auto& [name, value] : access::turn_send_env(o_.access_context)) extra_env_[name] = value;
  for (const auto& [name, value] : agent_monitor_launch::environment()) extra_env_[name] = value;
  if (harness_ == "opencode" && !given(o_.slash)) {
    opencode_note_path_ = _write_harness_note(note_);
    Json config = Json::object();
    config["instructions"] = Json::array({opencode_note_path_->string()});
    if (o_.tool_scope == "chat") {
      config["permission"] = Json{{"*", "deny"}, {"read", "allow"}, {"grep", "allow"}, {"glob", "allow"},
                                  {"webfetch", "allow"}};
    }
    extra_env_["OPENCODE_CONFIG_CONTENT"] = platform::json::dumps(config);
  }
  launch_on_progress_ = o_.on_progress;
  if (harness_ == "orv" && o_.on_progress) {
    orv_relay_ = std::make_shared<OrvLogicalProgress>(o_.on_progress, clock_);
    launch_on_progress_ = [relay = orv_relay_](const std::string& line) { return (*relay)(line); };
  }
  if (o_.access_context) lane_principal_ = o_.access_context->principal;
  lane_node_ = given(o_.node_id) ? o_.node_id : std::string(config::STANDALONE_NODE_SLUG);
  if (o_.access_context && lane_principal_) {
    if (o_.access_context->group_chat_id) {
      admitted_thread_ = std::string(access::DEFAULT_THREAD);
    } else {
      admitted_thread_ = state::current_thread(lane_node_, &*lane_principal_);
    }
  }
}

bool Turn::orv_session_elsewhere(const std::string& candidate) const {
  return state::session_stored_elsewhere(
      candidate, harness_, lane_node_,
      {.principal = lane_principal_ ? &*lane_principal_ : nullptr, .thread = admitted_thread_});
}

// --- launch ------------------------------------------------------------------------------------------

Outcome Turn::launch(const std::vector<std::string>& argv, const std::string& prompt, std::optional<double> timeout) {
  std::optional<std::filesystem::path> watch_folder;
  if (!given(o_.seat_ref) && given(cwd_)) watch_folder = *cwd_;
  turnstore::Watch watch(harness_, watch_folder, given(session_id_) ? session_id_ : grok_new_id_, wall_seconds());
  const std::optional<platform::env::Environment> extra =
      extra_env_.empty() ? std::nullopt : std::optional<platform::env::Environment>(extra_env_);
  if (a_.launcher) {
    return a_.launcher({.argv = argv,
                        .prompt = prompt,
                        .timeout = timeout,
                        .cwd = cwd_,
                        .extra_env = extra_env_,
                        .abandoned_session_ids = abandoned_list()});
  }
  if (use_resident_) {
    ArgvOptions options;
    options.harness = harness_;
    if (harness_ == "claude") options.claude_bin = program_;
    if (harness_ == "codex") options.codex_bin = program_;
    if (harness_ == "opencode") options.opencode_bin = program_;
    if (harness_ == "orv") options.orv_bin = program_;
    if (harness_ == "grok") options.grok_bin = program_;
    options.model = text_or(model_, config::AGENT_MODEL());
    options.orv_provider = o_.provider;
    options.opencode_provider = o_.provider;
    options.effort = effort_;
    options.steer_settings = o_.steer_settings;
    if (harness_ == "claude" && o_.tool_scope != "chat") options.mcp_config_path = config::tarnix_mcp_config_path(o_.node_id);
    options.resident = true;
    options.system_note = note_;
    options.tool_scope = o_.tool_scope;
    const std::vector<std::string> resident_argv = build_argv(session_id_, options);
    auto delivered = std::make_shared<bool>(false);
    auto on_submission = [delivered, inner = on_submission_](const std::string& text, bool sent) {
      if (sent) *delivered = true;
      if (inner) inner(text, sent);
    };
    try {
      std::optional<Outcome> outcome = _execute_resident(*o_.resident_key, resident_argv, prompt, cwd_,
                                                         {.harness = harness_,
                                                          .idle_timeout = idle_timeout_,
                                                          .max_timeout = timeout,
                                                          .on_progress = launch_on_progress_,
                                                          .stream_mode = stream_mode_,
                                                          .control = o_.control,
                                                          .fanout = o_.fanout,
                                                          .extra_env = extra,
                                                          .submission_guard = a_.submission_guard,
                                                          .store_watch = &watch,
                                                          .on_submission = on_submission});
      if (outcome) return *outcome;
      if (*delivered) throw ResidentDeliveredError("the resident run returned no outcome after its prompt was delivered");
    } catch (const codex_history::HistoryPreparationError&) {
      throw;
    } catch (const ResidentDeliveredError&) {
      throw;
    } catch (const std::exception& error) {
      if (is_missing_program(error)) throw;
      _log("resident turn failed (" + std::string(error.what()) + "); falling back to one-shot");
      resident::pool().kill(*o_.resident_key);
      if (*delivered) {
        // The resident process already had the request: running it again
        // one-shot would do the work twice.
        _log("resident turn failed after its prompt was delivered; not running it again");
        throw;
      }
    }
  }
  ExecuteOptions options{.harness = harness_,
                         .idle_timeout = idle_timeout_,
                         .max_timeout = timeout,
                         .on_progress = launch_on_progress_,
                         .stream_mode = stream_mode_,
                         .stderr_monitor = monitor_.get(),
                         .stall_timeout = stall_timeout_ ? std::optional<double>(stall_timeout_->value) : std::nullopt,
                         .control = o_.control,
                         .fanout = o_.fanout,
                         .on_tool_round = o_.on_tool_round,
                         .extra_env = extra,
                         .launch_guard = a_.launch_guard,
                         .submission_guard = a_.submission_guard,
                         .expected_session_id = a_.expected_session_id,
                         .store_watch = &watch,
                         .on_submission = on_submission_};
  if (harness_ == "orv") {
    options.progress_start = started_at_;
    options.orv_toolset = o_.tool_scope == "chat" ? std::string("chat") : o_.orv_toolset;
    options.orv_session_elsewhere = [this](const std::string& candidate) { return orv_session_elsewhere(candidate); };
  }
  options.abandoned_session_ids = abandoned_list();
  return _execute(argv, prompt, cwd_, options);
}

std::optional<std::string> Turn::kept_session(const std::optional<std::string>& chosen) const {
  if (given(chosen) && !abandoned_.contains(*chosen)) return chosen;
  return safe_session_id_;
}

std::optional<std::string> Turn::kept_exit_session() const {
  return kept_session(_orv_exit_session_id(&outcome_, safe_session_id_, harness_));
}

// --- the launch section ---------------------------------------------------------------------------

std::optional<AgentResult> Turn::launch_section() {
  NoteFileCleanup cleanup(opencode_note_path_);
  try {
    const std::optional<double> spawn_remaining = remaining();
    std::vector<std::string> first_argv = argv_;
    if (given(o_.orv_route)) first_argv = wrap_argv(base_argv(session_id_, spawn_remaining));
    outcome_ = launch(first_argv, prompt_, spawn_remaining);
    compatibility_launches_ = 0;
    compatibility_relayed_ = outcome_.relayed;
    compatibility_prompt_sent_ = outcome_.prompt_sent;
    safe_session_id_ = session_id_;
    if (auto ended = continuation_loop()) return ended;
    return empty_resume_retry();
  } catch (const std::exception& error) {
    if (!is_missing_program(error)) throw;
    // A missing working folder is the folder's fault, not the program's.
    if (given(cwd_) && !is_directory(*cwd_)) throw WorkingFolderMissing(*cwd_);
    return missing_program();
  }
}

AgentResult Turn::missing_program() const {
  const std::optional<config::HarnessBin> resolved = config::resolve_harness_bin(harness_);
  const std::string source = resolved ? " (from " + resolved->source + ")" : "";
  _log(harness_ + " binary not found at " + program_ + source);
  std::string checked;
  for (const auto& folder : config::harness_search_path(harness_)) checked += (checked.empty() ? "" : ", ") + folder;
  const char* path = std::getenv("PATH");
  _log(harness_ + " lookup: PATH=" + std::string(path ? path : "") + " checked=" + checked);
  std::vector<std::string> others;
  for (const auto& name : config::installed_harnesses()) {
    if (name != harness_) others.push_back(name);
  }
  std::string remedy;
  if (!others.empty()) {
    std::string listed;
    for (const auto& name : others) listed += (listed.empty() ? "" : " | ") + name;
    remedy = "Switch with `/harness " + others.front() + "` (installed: " + listed + ").";
  } else {
    remedy = "No other harness is installed on this Mac either \u2014 install one, then send `/harness <name>`.";
  }
  return AgentResult{.reply = "\u26A0\uFE0F I couldn't start the session: the `" + harness_ +
                              "` program is missing on this Mac. " + remedy,
                     .session_id = session_id_,
                     .ok = false};
}

std::string Turn::decline_reply(const Json& event, std::string_view fallback) const {
  if (!text_is(member(&event, "nextAction"), "ask_user")) return std::string(fallback);
  if (!route_record_) return _compatibility_terminal_reply(event, {.fallback = std::string(fallback)});
  const bool image = sent_image();
  const bool file = sent_file();
  const bool disabled = image && orv_routes::images_disabled(*route_record_, model_, program_);
  return _compatibility_terminal_reply(event, {.fallback = std::string(fallback),
                                               .route_record = &*route_record_,
                                               .sent_image = image,
                                               .sent_file = file,
                                               .images_disabled_flag = disabled,
                                               .empty_transcript = orv_routes::transcript_empty(session_id_)});
}

AgentResult Turn::stop_for_deadline() const {
  return AgentResult{.reply = decline_reply(event_, orv_recovery::DEADLINE_REPLY),
                     .session_id = request_->session_id,
                     .ok = false,
                     .relayed = compatibility_relayed_,
                     .prompt_sent = compatibility_prompt_sent_};
}

OrvInputOptions Turn::orv_input_options() const {
  return {.instructions = note_,
          .executable = program_,
          .attachment_path = o_.attachment_path,
          .attachment_paths = o_.attachment_paths,
          .attachment_kind = o_.attachment_kind,
          .outbox_path = o_.outbox_path,
          .fanout = o_.fanout,
          .handoff = o_.handoff,
          .handoff_from = o_.handoff_from,
          .handoff_when = o_.handoff_when,
          .keep_block = o_.keep_block};
}

std::string Turn::compatibility_prompt() const {
  const std::string text(orv_recovery::CONTINUATION_PROMPT);
  if (given(o_.orv_route)) return _orv_sdk_input(text, orv_input_options());
  return frame_prompt(text, {.system_note = prompt_system_note_,
                             .attachment_path = o_.attachment_path,
                             .attachment_paths = o_.attachment_paths,
                             .attachment_kind = o_.attachment_kind,
                             .outbox_path = o_.outbox_path,
                             .fanout = o_.fanout,
                             .handoff = o_.handoff,
                             .handoff_from = o_.handoff_from,
                             .handoff_when = o_.handoff_when,
                             .keep_block = o_.keep_block});
}

std::optional<AgentResult> Turn::continuation_loop() {
  auto stopped = [&](std::string reply, std::optional<std::string> session) {
    return AgentResult{.reply = std::move(reply),
                       .session_id = std::move(session),
                       .ok = false,
                       .relayed = compatibility_relayed_,
                       .prompt_sent = compatibility_prompt_sent_};
  };
  auto cancelled = [&] { return o_.control && o_.control->is_cancelled(); };
  while (harness_ == "orv" && !outcome_.timed_out && outcome_.returncode == ORV_CONTINUATION_EXIT &&
         orv_recovery::is_needs_continuation(outcome_.result_event.get())) {
    event_ = *outcome_.result_event;
    const bool capability_advertised = continuous_orv_ || truthy(member(&event_, "vardeko_orv_recovery_advertised"));
    if (capability_advertised) {
      if (cancelled()) return AgentResult{.reply = "", .session_id = kept_exit_session(), .ok = false};
      const std::optional<std::string> landed = kept_exit_session();
      const std::string notice =
          given(landed) ? std::string(orv_recovery::ADVERTISED_STOP_REPLY)
                        : orv_recovery::recovery_delivery_reply(std::string(orv_recovery::ADVERTISED_STOP_REPLY), false,
                                                                false);
      return stopped(notice, landed);
    }
    if (cancelled()) return AgentResult{.reply = "", .session_id = kept_exit_session(), .ok = false};
    const std::optional<std::string> observed_start = nonempty_text(member(&event_, "vardeko_orv_started_session_id"));
    const std::optional<std::string> caller_resume = given(safe_session_id_) ? safe_session_id_ : std::nullopt;
    const bool start_ok = observed_start && (!caller_resume || *caller_resume == *observed_start);
    const std::optional<std::string> started_for_event = start_ok ? observed_start : std::nullopt;
    request_ = std::nullopt;
    if (started_for_event) {
      request_ = orv_recovery::compatibility_request(&event_, {.capability_advertised = capability_advertised,
                                                               .started_session_id = started_for_event,
                                                               .abandoned_session_ids = abandoned_list()});
    }
    const Json* accepted_active = member(&event_, "vardeko_orv_active_session_id");
    const std::optional<std::string> active_text = nonempty_text(accepted_active);
    bool pivot_accepted = start_ok && active_text && *active_text != *observed_start && !abandoned_.contains(*active_text);
    bool resume_refused = false;
    if (given(o_.orv_route) && !_orv_turn_error_route_matches(event_, *o_.orv_route)) {
      request_ = std::nullopt;
      resume_refused = true;
    } else if (request_) {
      bool claimed = false;
      try {
        claimed = orv_session_elsewhere(request_->session_id);
      } catch (const std::exception& error) {
        if (!is_os_error(error)) throw;
        claimed = true;
      }
      if (claimed) {
        request_ = std::nullopt;
        resume_refused = true;
      }
    }
    if (resume_refused) pivot_accepted = false;
    if (!request_) {
      std::optional<std::string> keep = pivot_accepted ? active_text : safe_session_id_;
      if (keep && abandoned_.contains(*keep)) keep = safe_session_id_;
      return stopped(decline_reply(event_, orv_recovery::UNSAFE_REPLY), keep);
    }
    if (!orv_recovery::continuation_launch_allowed(remaining().value_or(0.0))) return stop_for_deadline();
    if (compatibility_launches_ >= orv_recovery::MAX_COMPATIBILITY_LAUNCHES) {
      return stopped(std::string(orv_recovery::EXHAUSTED_REPLY), request_->session_id);
    }
    std::string continuation_prompt;
    try {
      continuation_prompt = compatibility_prompt();
    } catch (const orv_routes::ImagesUnsupported&) {
      return stopped(orv_routes::error_reply("unsupported_input", route_record_ ? &*route_record_ : nullptr,
                                             {.sent_image = true, .images_disabled_flag = true}),
                     kept_session(request_->session_id));
    } catch (const orv_routes::RouteError& error) {
      return stopped(std::string(WARN) + error.what(), kept_session(request_->session_id));
    }
    const std::optional<double> left = remaining();
    if (!orv_recovery::continuation_launch_allowed(left.value_or(0.0))) return stop_for_deadline();
    ++compatibility_launches_;
    const std::string continued = request_->session_id;
    _orv_recovery_log("Vardeko compatibility shim", &event_,
                      {.toolset = o_.tool_scope == "chat" ? std::string("chat") : o_.orv_toolset,
                       .attempt = compatibility_launches_,
                       .session_id = continued});
    if (given(started_for_event) && *started_for_event != continued) abandoned_.insert(*started_for_event);
    if (given(session_id_) && *session_id_ != continued) abandoned_.insert(*session_id_);
    safe_session_id_ = continued;
    extra_env_[std::string(ORV_RESUME_MARKER)] = continued;
    const std::vector<std::string> continuation_argv = wrap_argv(base_argv(continued, left));
    Outcome next = launch(continuation_argv, continuation_prompt, left);
    compatibility_relayed_.insert(compatibility_relayed_.end(), next.relayed.begin(), next.relayed.end());
    compatibility_prompt_sent_ = compatibility_prompt_sent_ || next.prompt_sent;
    next.relayed = compatibility_relayed_;
    next.prompt_sent = compatibility_prompt_sent_;
    outcome_ = std::move(next);
  }
  return std::nullopt;
}

std::optional<AgentResult> Turn::empty_resume_retry() {
  if (compatibility_launches_ != 0 || given(o_.orv_route)) return std::nullopt;
  std::optional<std::string_view> resumed;
  if (session_id_) resumed = *session_id_;
  if (!_resume_swallowed(outcome_, resumed, harness_)) return std::nullopt;
  _log("resumed session " + *session_id_ + " answered with nothing (repair-only turn); re-sending the prompt once");
  outcome_ = launch(argv_, prompt_, remaining());
  if (!_resume_swallowed(outcome_, resumed, harness_)) return std::nullopt;
  _log("resumed session " + *session_id_ + " answered with nothing twice; giving up");
  return AgentResult{.reply =
                         "\u26A0\uFE0F that message was not answered \u2014 the session came back empty twice. Send it "
                         "again, or /new to start fresh.",
                     .session_id = kept_exit_session(),
                     .ok = false};
}

// --- stop reasons -------------------------------------------------------------------------------------

std::optional<AgentResult> Turn::stop_reasons() {
  const std::optional<std::string>& tag = outcome_.timed_out;
  auto ended = [&](std::string reply) { return AgentResult{.reply = std::move(reply), .session_id = kept_exit_session(), .ok = false}; };
  if (tag == "provider_error") {
    const std::string detail = monitor_ ? monitor_->matched_text() : "";
    const std::size_t strikes = monitor_ ? monitor_->strikes() : 0;
    _log("opencode provider error after " + std::to_string(strikes) + " failed model calls: " + first_chars(detail, 1000));
    const std::optional<std::string> friendly = apierrors::classify_opencode(detail).reply;
    return ended(given(friendly) ? *friendly
                                 : "\u26A0\uFE0F The OpenCode model provider kept erroring, so I stopped. Try again, or "
                                   "/harness claude.");
  }
  if (tag == "stall") {
    const std::string shown = stall_timeout_ ? stall_timeout_->text() : "None";
    _log("opencode produced no output at all for " + shown + "s; stopped");
    return ended("\u26A0\uFE0F the session produced nothing at all for " + shown +
                 "s \u2014 it looks like it never started. Try again, or /harness claude.");
  }
  std::optional<AgentResult> salvaged;
  if (!given(o_.orv_route)) salvaged = _salvage_captured_reply(outcome_, harness_, safe_session_id_, stream_mode_);
  if (salvaged && salvaged->session_id && abandoned_.contains(*salvaged->session_id)) {
    salvaged->session_id = safe_session_id_;
  }
  if (tag == "history_identity") {
    return AgentResult{.reply = "\u26A0\uFE0F Codex resumed an unexpected conversation. I stopped the turn and did not "
                                "retry it.",
                       .session_id = session_id_,
                       .ok = false};
  }
  if (tag == "cancelled") {
    _log("turn cancelled by /stop; loop unwound without waiting for EOF");
    return ended("");
  }
  if (tag == "child_exited") {
    if (salvaged) {
      _log("agent process exited after capturing a reply; delivering it");
      AgentResult delivered = *salvaged;
      delivered.prompt_sent = outcome_.prompt_sent;
      return delivered;
    }
    const bool saw_work = outcome_.saw_tools || outcome_.saw_stdout || !outcome_.relayed.empty();
    _log("child_exited lane=" + text_or(o_.turn_label, "-") + " harness=" + harness_ +
         " session=" + text_or(session_id_, "-") + " elapsed=" +
         std::to_string(static_cast<long long>(std::nearbyint(outcome_.elapsed_s))) +
         "s saw_stdout=" + (outcome_.saw_stdout ? "1" : "0") + " saw_tools=" + (outcome_.saw_tools ? "1" : "0") +
         " stderr=" + _log_excerpt(outcome_.stderr_text));
    std::optional<Interruption> interruption;
    if (harness_ == "codex") {
      const std::string work = outcome_.effectful || outcome_.saw_tools ? "started" : "unknown";
      if (auto evidence = apierrors::usage_limit_evidence({.stderr_text = outcome_.stderr_text})) {
        const std::optional<std::string> label = _cleanup_label(outcome_.stderr_text);
        const bool cleanup = label == "missing_thread" || label == "cleanup_handle";
        return AgentResult{.reply = apierrors::usage_limit_reply("codex", *evidence, {.work = work, .cleanup = cleanup}),
                           .session_id = session_id_,
                           .ok = false,
                           .interruption = Interruption{"usage_limit", work},
                           .prompt_sent = outcome_.prompt_sent};
      }
      interruption = Interruption{"generic_failure", work};
    }
    return AgentResult{.reply = _child_exited_reply(outcome_.elapsed_s, saw_work),
                       .session_id = kept_exit_session(),
                       .ok = false,
                       .interruption = interruption,
                       .prompt_sent = outcome_.prompt_sent};
  }
  if (tag == "tool_stall") {
    const std::string ceiling = Seconds(config::timeouts().AGENT_TOOL_IDLE_CEILING).text();
    _log("a tool stayed open with no output for " + ceiling + "s; stopped");
    return ended("\u26A0\uFE0F a tool ran " + ceiling + "s with no output at all, so I stopped the turn. Try again or narrow it.");
  }
  if (tag == "absolute") {
    std::optional<AgentResult> held = salvaged;
    if (!held) held = _salvage_captured_reply(outcome_, harness_, safe_session_id_, stream_mode_);
    if (held && held->session_id && abandoned_.contains(*held->session_id)) held->session_id = safe_session_id_;
    const std::string limit = max_timeout_ ? max_timeout_->text() : "None";
    if (held) {
      _log("agent hit the absolute " + limit + "s ceiling after capturing a reply; delivering it");
      held->prompt_sent = outcome_.prompt_sent;
      return held;
    }
    _log("agent hit the absolute " + limit + "s ceiling; stopped");
    if (harness_ == "orv" && !given(o_.orv_route)) {
      return ended("\u26A0\uFE0F that ran past the " + limit +
                   "s ceiling, so I stopped. This stop may not include ORV's final reply. Check partial work before "
                   "sending the same request again.");
    }
    return ended("\u26A0\uFE0F that ran past the " + limit + "s ceiling, so I stopped. Try again or narrow it.");
  }
  return std::nullopt;
}

// --- orv route outcome --------------------------------------------------------------------------------

AgentResult Turn::route_failure(const std::optional<std::string>& code) const {
  const Json* event = outcome_.result_event.get();
  const Json* source = event && event->is_object() ? event : nullptr;
  std::optional<std::string> persisted;
  if (outcome_.timed_out == "orv_protocol") {
    persisted = kept_session(_orv_exit_session_id(&outcome_, safe_session_id_, "orv"));
  } else {
    if (outcome_.timed_out && source) {
      const Json* pivot = member(source, "vardeko_orv_pivot_only");
      const bool names_active = truthy(member(source, "vardeko_orv_active_session_id")) ||
                                truthy(member(source, "activeSessionId")) ||
                                (pivot && pivot->is_boolean() && pivot->get<bool>());
      if (!names_active) source = nullptr;
    }
    persisted = kept_session(_orv_persisted_session_id(source, safe_session_id_));
  }
  const bool image = sent_image();
  return AgentResult{.reply = orv_routes::error_reply(code, route_record_ ? &*route_record_ : nullptr,
                                                      {.sent_image = image,
                                                       .sent_file = sent_file(),
                                                       .images_disabled_flag = image && route_record_ &&
                                                                               orv_routes::images_disabled(*route_record_, model_, program_),
                                                       .empty_transcript = orv_routes::transcript_empty(session_id_)}),
                     .session_id = persisted,
                     .ok = false};
}

std::optional<AgentResult> Turn::route_outcome() {
  const bool image = sent_image();
  const bool file = sent_file();
  const std::optional<bool> empty_transcript = orv_routes::transcript_empty(session_id_);
  const bool disabled = image && route_record_ && orv_routes::images_disabled(*route_record_, model_, program_);
  const orv_routes::ErrorReplyOptions flags{
      .sent_image = image, .sent_file = file, .images_disabled_flag = disabled, .empty_transcript = empty_transcript};
  const orv_routes::Route* route = route_record_ ? &*route_record_ : nullptr;
  if (outcome_.timed_out) return route_failure(std::nullopt);
  const Json* event = outcome_.result_event.get();
  if (event && !event->is_null() && !event->empty() && text_is(member(event, "type"), "turn.error")) {
    auto with_message = flags;
    const Json* error = member(event, "error");
    if (error && error->is_string()) with_message.message = error->get<std::string>();
    else if (error && !error->is_null()) with_message.message = error->dump();
    std::optional<std::string> code;
    if (const Json* c = member(event, "code"); c && c->is_string()) code = c->get<std::string>();
    return AgentResult{.reply = orv_routes::error_reply(code, route, with_message),
                       .session_id = kept_session(_orv_persisted_session_id(event, safe_session_id_)),
                       .ok = false};
  }
  const bool route_ok = event && event->is_object() && text_is(member(event, "type"), "turn.completed") &&
                        text_is(member(event, "route"), *o_.orv_route) && route_record_ &&
                        text_is(member(event, "auth"), route_record_->auth) && outcome_.returncode == 0;
  if (!route_ok) return route_failure(std::nullopt);
  if (!event->contains("vardeko_completion_status")) {
    auto folded = std::make_shared<const Json>(orv_completion::OrvCompletion(true).finish(*event));
    outcome_.result_event = folded;
    event = folded.get();
  }
  if (text_is(member(event, "vardeko_completion_status"), "failed")) {
    ErrorParts parts = _error_usage_parts(member(event, "error"));
    if (!apierrors::usage_limit_evidence({.code = parts.code, .message = parts.message})) {
      parts = {.code = "provider_failed", .message = ""};
    }
    auto with_message = flags;
    if (!parts.message.empty()) with_message.message = parts.message;
    return AgentResult{.reply = orv_routes::error_reply(parts.code.empty() ? std::string("usage_limit") : parts.code,
                                                        route, with_message),
                       .session_id = kept_session(_orv_persisted_session_id(event, safe_session_id_)),
                       .ok = false,
                       .usage = usage_from_event(event, "orv")};
  }
  return std::nullopt;
}

// --- codex failure kinds ----------------------------------------------------------------------------

std::optional<AgentResult> Turn::codex_failure_kinds() {
  if (harness_ != "codex" || outcome_.timed_out) return std::nullopt;
  const Json* result = outcome_.result_event.get();
  std::optional<std::string> kind = _codex_turn_kind(result);
  if (kind != "uncertain" && kind != "model_capacity") {
    const Json event = result && result->is_object() ? *result : Json::object();
    const std::string failed = text_is(member(&event, "type"), "turn.failed") ? _turn_failed_message(event) : "";
    const Json* result_field = member(&event, "result");
    std::string result_text;
    if (truthy(result_field)) result_text = result_field->is_string() ? result_field->get<std::string>() : result_field->dump();
    const std::string detail = outcome_.stderr_text + "\n" + result_text + "\n" + failed;
    const bool recognized = apierrors::is_context_overflow(detail) || apierrors::is_codex_image_history_error(detail);
    if (recognized) {
      kind = std::nullopt;
    } else if (!kind && outcome_.returncode && *outcome_.returncode != 0) {
      kind = text_is(member(&event, "type"), "turn.completed") ? "uncertain" : "generic_failure";
    }
  }
  if (kind == "uncertain" || kind == "generic_failure") {
    const ErrorParts parts = _codex_failed_parts(result);
    if (auto evidence = apierrors::usage_limit_evidence(
            {.code = parts.code, .message = parts.message, .stderr_text = outcome_.stderr_text})) {
      return _codex_usage_result(outcome_, session_id_, *evidence);
    }
  }
  if (kind && !kind->empty()) return _codex_failure_result(outcome_, session_id_, *kind);
  return std::nullopt;
}

// --- failed exit and orv error results ----------------------------------------------------------------

std::optional<AgentResult> Turn::failed_exit() {
  const bool orv_without_route = harness_ == "orv" && !given(o_.orv_route);
  const Json empty = Json::object();
  const Json& event = outcome_.result_event && !outcome_.result_event->is_null() && !outcome_.result_event->empty()
                          ? *outcome_.result_event
                          : empty;
  if (orv_without_route &&
      (text_is(member(&event, "type"), "turn.error") || text_is(member(&event, "vardeko_completion_status"), "failed"))) {
    ErrorParts parts = _error_usage_parts(member(&event, "error"));
    if (parts.code.empty()) parts.code = _string_field(member(&event, "code"));
    if (auto evidence = apierrors::usage_limit_evidence(
            {.code = parts.code, .message = parts.message, .stderr_text = outcome_.stderr_text})) {
      const std::optional<std::string> landed = outcome_.timed_out == "orv_protocol"
                                                    ? _orv_protocol_session_id(&event, safe_session_id_)
                                                    : _parse_result(event, "orv").session_id;
      return AgentResult{.reply = apierrors::usage_limit_reply("orv", *evidence),
                         .session_id = kept_session(landed),
                         .ok = false,
                         .usage = usage_from_event(&event, "orv")};
    }
  }
  if (outcome_.returncode && *outcome_.returncode != 0) {
    const int status = *outcome_.returncode;
    const Json* result_field = member(&event, "result");
    std::string result_text;
    if (truthy(result_field)) result_text = result_field->is_string() ? result_field->get<std::string>() : result_field->dump();
    std::string failed;
    if (harness_ == "codex" && outcome_.result_event && text_is(member(outcome_.result_event.get(), "type"), "turn.failed")) {
      failed = _turn_failed_message(*outcome_.result_event);
    }
    const std::string combined = outcome_.stderr_text + "\n" + result_text + "\n" + failed;
    std::string shown;
    if (harness_ == "codex") {
      shown = apierrors::sanitize_excerpt(combined);
      if (shown.empty()) shown = "-";
    } else {
      shown = strip(first_chars(combined, 1000));
    }
    _log("agent exited " + std::to_string(status) + ": " + shown);
    const std::optional<std::string> landed = harness_ == "orv"
                                                  ? kept_session(_orv_exit_session_id(&outcome_, safe_session_id_, harness_))
                                                  : _landed_session_id(outcome_, session_id_);
    if (apierrors::is_context_overflow(combined)) _record_codex_delivered_skills(landed, codex_skill_headers_);
    std::optional<Interruption> interruption;
    bool prompt_sent = false;
    if (harness_ == "codex") {
      interruption = Interruption{"generic_failure", _codex_work(outcome_)};
      prompt_sent = outcome_.prompt_sent;
    }
    return AgentResult{.reply = _error_reply(status, combined, {.harness = harness_, .seated = given(o_.seat_ref)}),
                       .session_id = landed,
                       .ok = false,
                       .interruption = interruption,
                       .prompt_sent = prompt_sent};
  }
  if (orv_without_route && outcome_.timed_out == "orv_protocol") {
    return AgentResult{.reply = std::string(UNREADABLE_REPLY),
                       .session_id = kept_session(_orv_exit_session_id(&outcome_, safe_session_id_, harness_)),
                       .ok = false};
  }
  const Json* pivot = member(outcome_.result_event.get(), "vardeko_orv_pivot_only");
  pivot_only_ = harness_ == "orv" && pivot && pivot->is_boolean() && pivot->get<bool>();
  return std::nullopt;
}

// --- the final result -----------------------------------------------------------------------------------

std::optional<AgentResult> Turn::unfinished_run(const Json& event, const ParseResult& parsed,
                                                const std::optional<Usage>& usage) const {
  auto result = [&](std::string reply) {
    return AgentResult{.reply = std::move(reply), .session_id = kept_session(parsed.session_id), .ok = false, .usage = usage};
  };
  if (harness_ == "opencode" && truthy(member(&event, "vardeko_opencode_incomplete"))) {
    ErrorParts parts = _error_usage_parts(member(&event, "error"));
    if (parts.code.empty()) parts.code = _string_field(member(&event, "code"));
    if (parts.message.empty()) parts.message = _string_field(member(&event, "message"));
    const std::string stderr_left = apierrors::strip_cleanup_lines(outcome_.stderr_text);
    std::string stderr_message = apierrors::opencode_error_digest(stderr_left);
    if (stderr_message.empty()) stderr_message = apierrors::strip_log_lines(stderr_left);
    std::string message = parts.message;
    if (!stderr_message.empty()) message = message.empty() ? stderr_message : message + "\n" + stderr_message;
    if (auto evidence = apierrors::usage_limit_evidence({.code = parts.code, .message = message})) {
      return result(apierrors::usage_limit_reply("opencode", *evidence));
    }
    return result(std::string(opencode_completion::INCOMPLETE_REPLY));
  }
  const Json* status = member(&event, "vardeko_completion_status");
  if (harness_ == "orv" && !parsed.ok && (text_is(status, "paused") || text_is(status, "incomplete"))) {
    static const std::map<std::string, std::string, std::less<>> notices{
        {"max_tokens", "\u26A0\uFE0F The assistant reached its output limit before completion."},
        {"max_turns", "\u26A0\uFE0F The assistant reached its turn limit before completion."},
        {"checkin", "\u26A0\uFE0F The assistant paused for a check-in. The task is not marked complete."},
        {"interrupted", "\u26A0\uFE0F The assistant turn was interrupted before completion."}};
    const Json* reason = member(&event, "finishReason");
    std::string notice = "\u26A0\uFE0F The assistant stopped before a closing answer was confirmed.";
    if (reason && reason->is_string()) {
      if (auto it = notices.find(reason->get_ref<const std::string&>()); it != notices.end()) notice = it->second;
    }
    ErrorParts parts = _error_usage_parts(member(&event, "error"));
    if (parts.code.empty() && reason && reason->is_string()) parts.code = reason->get<std::string>();
    if (auto evidence = apierrors::usage_limit_evidence(
            {.code = parts.code, .message = parts.message, .stderr_text = outcome_.stderr_text})) {
      return result(apierrors::usage_limit_reply("orv", *evidence));
    }
    const Json* partial_value = member(&event, "vardeko_partial_reply");
    const std::string partial =
        partial_value && partial_value->is_string() ? _redact_secrets(partial_value->get<std::string>()) : "";
    return result(partial.empty() ? notice : partial + "\n\n" + notice);
  }
  return std::nullopt;
}

AgentResult Turn::final_result() {
  if (!outcome_.result_event || pivot_only_) {
    _log("stream ended with no result event");
    return AgentResult{.reply = std::string(UNREADABLE_REPLY),
                       .session_id = kept_session(_orv_exit_session_id(&outcome_, safe_session_id_, harness_)),
                       .ok = false};
  }
  const Json& event = *outcome_.result_event;
  ParseResult parsed = _parse_result(event, harness_);
  const std::optional<Usage> usage = usage_from_event(&event, harness_);
  parsed.reply = _redact_secrets(parsed.reply);
  if (auto unfinished = unfinished_run(event, parsed, usage)) return *unfinished;
  if (!parsed.ok) {
    const std::string serialised = event_json(event);
    const std::string raw_error = parsed.reply.empty() ? serialised : parsed.reply;
    _log("agent result not-ok: " + first_chars(serialised, 1000));
    const std::optional<std::string> kept = kept_session(parsed.session_id);
    if (apierrors::is_context_overflow(raw_error)) _record_codex_delivered_skills(kept, codex_skill_headers_);
    return AgentResult{.reply = _error_reply(std::nullopt, raw_error, {.harness = harness_, .seated = given(o_.seat_ref)}),
                       .session_id = kept,
                       .ok = false};
  }
  const std::optional<std::string> landed = kept_session(parsed.session_id);
  _record_codex_delivered_skills(landed, codex_skill_headers_);
  bool covered = false;
  if (config::streams_live_narration(stream_mode_)) {
    covered = _final_already_shown(parsed.reply, outcome_.relayed, harness_) ||
              (harness_ == "orv" && orv_completion::covered_by_relay(event, parsed.reply, outcome_.relayed));
  }
  if (covered) {
    return AgentResult{.reply = "",
                       .session_id = landed,
                       .ok = parsed.ok,
                       .relayed = outcome_.relayed,
                       .usage = usage,
                       .prompt_sent = outcome_.prompt_sent};
  }
  return AgentResult{.reply = parsed.reply.empty() ? std::string("(the session returned no text)") : parsed.reply,
                     .session_id = landed,
                     .ok = parsed.ok,
                     .usage = usage,
                     .prompt_sent = outcome_.prompt_sent};
}

// --- the whole turn -----------------------------------------------------------------------------------

AgentResult Turn::run() {
  if (auto ended = open()) return *ended;
  if (auto ended = prelaunch_checks()) return *ended;
  if (auto ended = command_line()) return *ended;
  if (auto ended = compose_prompt()) return *ended;
  launch_setup();
  if (auto ended = launch_section()) return *ended;
  if (auto ended = stop_reasons()) return *ended;
  if (given(o_.orv_route)) {
    if (auto ended = route_outcome()) return *ended;
  }
  if (auto ended = codex_failure_kinds()) return *ended;
  if (auto ended = failed_exit()) return *ended;
  return final_result();
}

}  // namespace

std::string Seconds::text() const {
  if (whole) return std::to_string(static_cast<long long>(value));
  return platform::json::format_double(value);
}

std::string unknown_harness_reply(std::string_view harness) {
  return "\u26A0\uFE0F I don't know how to run the '" + std::string(harness) + "' harness.";
}

AgentResult _run(const DriverArguments& arguments) { return Turn(arguments).run(); }

}  // namespace vardeko::agent
