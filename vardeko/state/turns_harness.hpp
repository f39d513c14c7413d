#pragma once
// Which harness a person's turns run on, and which provider the harnesses
// that reach their models through one ("opencode", "orv") use. Each value is
// the bot settings store's when the store serves the person, else a small
// file in the person's folder (the state folder's own files without one).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vardeko/state/core.hpp"
#include "vardeko/state/store.hpp"

namespace vardeko::state {

// current_harness, _harness_file and _provider_file are declared in state_store.hpp.

// The harness chosen for the principal, or none: the store's explicit value
// (as stored) while the store serves the person, else the harness file's name
// when it is one of the five harnesses.
std::optional<std::string> read_harness(const Principal* principal = nullptr);

// Saves the harness choice unchecked (callers check it): one change of the
// store while it takes the person's changes, else the harness file.
void write_harness(std::string_view harness, const Principal* principal = nullptr);

// The installation's default provider of the harness (none for harnesses
// without one, and unless the environment names a valid provider).
std::optional<std::string> _default_provider(std::optional<std::string_view> harness = std::nullopt);

// The provider chosen for the harness (store value at any layer, else the
// provider file), in canonical form. A stored provider this installation does
// not know passes through unchanged; an unknown name in a file reads as none.
std::optional<std::string> read_provider(std::optional<std::string_view> harness = std::nullopt,
                                         const Principal* principal = nullptr);

// read_provider when it gives one, else _default_provider.
std::optional<std::string> current_provider(std::optional<std::string_view> harness = std::nullopt,
                                            const Principal* principal = nullptr);

// Saves a provider in canonical form. ValueError "invalid provider '<p>'" for
// a clear word or an unknown provider, "harness '<h>' has no provider file"
// for a harness without providers; nothing is written then.
void write_provider(std::string_view provider, std::optional<std::string_view> harness = std::nullopt,
                    const Principal* principal = nullptr);

// Removes the person's provider choice: their own store value while the store
// takes their changes (SettingsError forbidden when the owner requires one),
// else the provider file. Nothing for harnesses without providers.
void clear_provider(std::optional<std::string_view> harness = std::nullopt, const Principal* principal = nullptr);

}  // namespace vardeko::state
