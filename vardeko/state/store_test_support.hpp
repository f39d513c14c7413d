#pragma once
// A stand-in for the bot settings store behind the state module's seam, whose
// answers each test sets and whose questions it records.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vardeko/state/store.hpp"

namespace vardeko::state::testing_store {

struct FakeStore {
  StoreActivity activity = StoreActivity::inactive;
  std::optional<nlohmann::json> name{};
  bool fail = false;  // the value lookup throws, as a store that cannot read its file
  std::vector<std::string> asked{};
};

inline FakeStore& fake() {
  static FakeStore store;
  return store;
}

inline StoreActivity fake_active(std::string_view profile) {
  fake().asked.push_back("active:" + std::string(profile));
  return fake().activity;
}

inline std::optional<nlohmann::json> fake_value(std::string_view profile, std::string_view key, std::string_view) {
  fake().asked.push_back(std::string(key) + ":" + std::string(profile));
  if (fake().fail) throw std::runtime_error("Bot settings cannot be read.");
  return fake().name;
}

// Installs the fake with `setup` for the life of the object.
class ScopedFakeStore {
 public:
  explicit ScopedFakeStore(FakeStore setup) {
    fake() = std::move(setup);
    previous_ = install_catalog_store({.active = fake_active, .value = fake_value});
  }
  ~ScopedFakeStore() {
    install_catalog_store(previous_);
    fake() = {};
  }
  ScopedFakeStore(const ScopedFakeStore&) = delete;
  ScopedFakeStore& operator=(const ScopedFakeStore&) = delete;

 private:
  CatalogStore previous_;
};

}  // namespace vardeko::state::testing_store
