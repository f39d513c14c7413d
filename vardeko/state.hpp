#pragma once
// The conversation state store: each principal's state files under the state
// folder, the update offsets, and the session transaction.
#include "vardeko/state_core.hpp"
#include "vardeko/state_json.hpp"
#include "vardeko/state_store.hpp"
#include "vardeko/state_threads.hpp"
#include "vardeko/state_names.hpp"
