#pragma once
// The agent event streams: decoding a harness's JSON event lines and reading
// replies, usage, narration, tool and reasoning lines, tool ids, subagent
// phases, terminal events, codex failures and the closing reply out of them.
#include "vardeko/agent/stream_closing.hpp"
#include "vardeko/agent/stream_codex.hpp"
#include "vardeko/agent/stream_events.hpp"
#include "vardeko/agent/stream_outcome.hpp"
#include "vardeko/agent/stream_redact.hpp"
#include "vardeko/agent/stream_results.hpp"
#include "vardeko/agent/stream_subagents.hpp"
#include "vardeko/agent/stream_terminal.hpp"
#include "vardeko/agent/stream_text.hpp"
#include "vardeko/agent/stream_tool_ids.hpp"
#include "vardeko/agent/stream_tools.hpp"
