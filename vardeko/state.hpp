#pragma once
// The conversation state store: each principal's state files under the state
// folder, the update offsets, and the session transaction.
#include "vardeko/state_core.hpp"
#include "vardeko/state_json.hpp"
#include "vardeko/state_store.hpp"
#include "vardeko/state_threads.hpp"
#include "vardeko/state_names.hpp"
#include "vardeko/state_sessions.hpp"
#include "vardeko/state_scan.hpp"
#include "vardeko/state_retired.hpp"
#include "vardeko/state_records.hpp"
#include "vardeko/state_codex_skills.hpp"
#include "vardeko/state_unlocks.hpp"
#include "vardeko/state_migration.hpp"
#include "vardeko/state_turns_bridge.hpp"
#include "vardeko/state_turns_harness.hpp"
#include "vardeko/state_turns_model.hpp"
