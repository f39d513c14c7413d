#pragma once
// The agent module: everything that runs one turn of a coding agent. This
// header brings in all its topics; include the topic you use instead where
// you can.
#include "vardeko/agent/argv.hpp"          // harness command lines
#include "vardeko/agent/child_env.hpp"     // the environment of a harness child
#include "vardeko/agent/codex_skills.hpp"  // codex skill delivery and resume prefix
#include "vardeko/agent/constants.hpp"     // named constants and patterns
#include "vardeko/agent/consume.hpp"       // the output consumption loop of a turn
#include "vardeko/agent/driver_helpers.hpp"  // group stop, elapsed text, recovery log line
#include "vardeko/agent/execute.hpp"       // the one-shot harness run
#include "vardeko/agent/framing.hpp"       // prompt framing and harness notes
#include "vardeko/agent/log.hpp"           // the module's log line
#include "vardeko/agent/orv_input.hpp"     // orv structured input
#include "vardeko/agent/progress.hpp"      // paced progress updates
#include "vardeko/agent/records.hpp"       // AgentResult and the run records
#include "vardeko/agent/streams.hpp"       // the harnesses' event streams
#include "vardeko/agent/relays.hpp"        // step, silence, fan-out, narration and reasoning relays
#include "vardeko/agent/resident_run.hpp"  // the resident harness run
#include "vardeko/agent/sessions.hpp"      // session ids and terminal texts
#include "vardeko/agent/skills.hpp"        // skill blocks of a turn note
#include "vardeko/agent/submit.hpp"        // prompt submission
#include "vardeko/agent/turn_relays.hpp"   // the relays a run builds for its stream mode
