#pragma once
// Each principal's stream mode: the settings store when it serves the person,
// else the one-word "stream" file in the principal's folder, whose older
// vocabulary is carried over to today's mode names on reading.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vardeko/state/core.hpp"

namespace vardeko::state {

inline constexpr std::string_view STREAM_KEY = "stream";
inline constexpr std::string_view STREAM_VOCAB_NAME = "stream-vocab";
// What the vocabulary marker holds once the mode file uses today's names.
inline constexpr std::string_view STREAM_VOCAB_V2 = "2";
// In the first vocabulary "concise" meant today's "summary" and "measured"
// today's "concise".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> STREAM_V1_RENAMES{{
    {"concise", "summary"},
    {"measured", "concise"},
}};

// The saved mode, or none when nothing usable is saved. Reading a file of the
// first vocabulary rewrites it in today's names and writes the marker; a
// file in an older spelling is rewritten to the mode's name. A failure of
// those rewrites does not fail the read (the next read tries again); the
// store's errors reach the caller.
std::optional<std::string> read_stream_mode(const Principal* principal = nullptr);

// Saves `mode` (normalised when it names a mode, else as given) in the store
// when it takes it, else in the mode file; the marker is written either way.
void write_stream_mode(std::string_view mode, const Principal* principal = nullptr);

// The saved mode, else the installation's.
std::string current_stream_mode(const Principal* principal = nullptr);

std::filesystem::path _stream_vocab_file(const Principal* principal = nullptr);
// Whether the marker holds "2" (blanks around it allowed).
bool _stream_vocab_is_v2(const Principal* principal);
void _mark_stream_vocab_v2(const Principal* principal);

}  // namespace vardeko::state
