#pragma once
// The model and the effort level each harness runs with for a person. Both
// are the bot settings store's while it serves the person, else small files
// in the person's folder (the state folder's own files without one). Beside
// each choice the last concrete value is kept in a "-pinned" file, always in
// the person's folder, which "auto" falls back on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/state/core.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::state {

using HarnessArg = std::optional<std::string_view>;

// --- Model ------------------------------------------------------------------------

// _model_file is declared in state_store.hpp.
std::filesystem::path _pinned_model_file(HarnessArg harness, const Principal* principal = nullptr);
// The installation's default model of the harness.
std::string _default_model(HarnessArg harness = std::nullopt);

// The chosen model while it is still acceptable: "auto" passes; a grok or
// codex choice is returned as it is (an empty file as the empty text); other
// harnesses' choices must be models the harness knows.
std::optional<std::string> read_model(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// Saves the choice unchecked (callers check it) and, unless it is "auto",
// pins it; the pinned file is written also when the store took the choice.
void write_model(std::string_view model, HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// read_model when it gives a non-empty text, else _default_model.
std::string current_model(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// The pinned model while it is valid for the harness; never asks the store.
std::optional<std::string> read_pinned_model(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// The concrete model the model menu shows as selected; never "auto".
std::string model_for_menu(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// The model named in cards and notices.
std::string shown_model(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// The model a turn runs with: the concrete choice, else (for "auto") a valid
// suggestion, the pinned model or the default.
std::string effective_model(HarnessArg harness = std::nullopt, const Principal* principal = nullptr,
                            std::optional<std::string_view> suggested = std::nullopt);

// --- Effort -----------------------------------------------------------------------

// _effort_file is declared in state_store.hpp.
std::filesystem::path _pinned_effort_file(HarnessArg harness, const Principal* principal = nullptr);
// The installation's default effort of the harness, read at every call.
std::string _default_effort(HarnessArg harness);

// The person's own choice: the store's explicit value as stored, else the
// effort file's level while it is "auto" or on the current menu.
std::optional<std::string> read_effort(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// The stored choice as trimmed text, without any test.
std::optional<std::string> stored_effort_text(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// The pinned effort while it is on the current menu; never asks the store.
std::optional<std::string> read_pinned_effort(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// The effort dial: the own level or "auto", else the default in force on the
// menu; the empty text when the model has no effort menu.
std::string current_effort(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// The level a turn runs with: a level of the menu, "medium" for an empty
// menu, or the empty text (hand the harness no effort).
std::string effective_effort(HarnessArg harness = std::nullopt, const Principal* principal = nullptr,
                             std::optional<std::string_view> suggested = std::nullopt);
// Saves the level unchecked (callers check it) and, unless it is "auto", pins it.
void write_effort(std::string_view level, HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// Removes the person's own choice (store or file); the pinned effort stays.
void clear_effort(HarnessArg harness = std::nullopt, const Principal* principal = nullptr);
// Whether saving `level` would change nothing. While the store is in force
// only the person's own value counts: a default or required value equal to
// the level is not their choice.
bool effort_already_chosen(std::string_view level, HarnessArg harness = std::nullopt,
                           const Principal* principal = nullptr);

}  // namespace vardeko::state
