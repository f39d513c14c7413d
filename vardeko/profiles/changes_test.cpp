// Registration and changes of bot profiles, each a read-modify-write of the
// whole registry inside the access transaction.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <nlohmann/json.hpp>

#include "vardeko/addons.hpp"
#include "vardeko/local_api.hpp"
#include "vardeko/profiles/profiles.hpp"
#include "vardeko/profiles/test_support.hpp"

namespace vardeko::profiles {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_profiles::cause_of;
using testing_profiles::Credential;
using testing_profiles::Json;
using testing_profiles::managed_entry;
using testing_profiles::registry2;
using testing_profiles::unordered;
using testing_support::error_of;

const std::string kGeneration = "0123456789abcdef0123456789abcdef";

bool is_generation(const std::optional<std::string>& value) {
  return value && value->size() == 32 && value->find_first_not_of("0123456789abcdef") == std::string::npos;
}

class ProfileChanges : public ::testing::Test, protected testing_profiles::ProfilesFixture {
 protected:
  // A layout-2 file with a managed profile "bound" (bot 900) and an
  // unmanaged "work" (bot 100, with a generation and an unknown key).
  Credential credential;
  void put_standard() const {
    put_json(registry2({{"default", {{"label", "Default"}}},
                        {"bound", managed_entry(credential, 900)},
                        {"work", {{"label", "Work"}, {"bot_id", 100}, {"generation", kGeneration}, {"custom", {1, 2}}}}}));
  }
};

// --- validate_bot_identity ---------------------------------------------------------

TEST_F(ProfileChanges, BotIdentityNeedsAPositiveIdThatNoOtherProfileCarries) {
  put_standard();
  EXPECT_NO_THROW(validate_bot_identity("work", std::nullopt));
  EXPECT_NO_THROW(validate_bot_identity("work", 100));
  EXPECT_NO_THROW(validate_bot_identity("fresh", 5));
  for (long long bad : {0LL, -1LL}) {
    EXPECT_EQ(error_of([&] { validate_bot_identity("work", bad); }), BAD_BOT_ID_MESSAGE) << bad;
  }
  EXPECT_EQ(error_of([] { validate_bot_identity("fresh", 100); }),
            "bot id 100 is already configured for profile 'work'.");
  EXPECT_EQ(error_of([] { validate_bot_identity("work", 900); }),
            "bot id 900 is already configured for profile 'bound'.");
  EXPECT_EQ(error_of([] { validate_bot_identity("Bad", 5); }), INVALID_SLUG_MESSAGE);
}

TEST_F(ProfileChanges, BotIdentityWithoutAnIdDoesNotReadTheRegistry) {
  put("garbage");
  EXPECT_NO_THROW(validate_bot_identity("work", std::nullopt));
  EXPECT_EQ(error_of([] { validate_bot_identity("work", 0); }), BAD_BOT_ID_MESSAGE);
  EXPECT_EQ(error_of([] { validate_bot_identity("work", 3); }), UNREADABLE_REGISTRY_MESSAGE);
}

// --- upsert_profile ------------------------------------------------------------------

TEST_F(ProfileChanges, UpsertOfANewSlugStoresAFreshEnabledProfile) {
  Profile added = upsert_profile("fresh");
  EXPECT_EQ(added.slug, "fresh");
  EXPECT_EQ(added.label, "fresh");
  EXPECT_EQ(added.token_account, "bot-token:fresh");
  EXPECT_TRUE(added.enabled);
  EXPECT_EQ(added.bot_id, std::nullopt);
  EXPECT_TRUE(is_generation(added.generation));
  // A missing file read as the default profile alone; both are now stored.
  Json stored = this->stored();
  EXPECT_EQ(stored["profiles"]["fresh"],
            Json::parse(R"({"bot_id": null, "enabled": true, "generation": ")" + *added.generation +
                        R"(", "label": "fresh", "token_account": "bot-token:fresh", "username": null})"));
  EXPECT_TRUE(stored["profiles"].contains("default"));
  EXPECT_EQ(get_profile("fresh").generation, added.generation);
}

TEST_F(ProfileChanges, UpsertOfTheDefaultSlugStartsFromTheDefaultRecord) {
  put_json(registry2({{"work", {{"label", "Work"}}}}));
  EXPECT_EQ(upsert_profile("default", {.bot_id = 55}).label, "Default");
  EXPECT_EQ(get_profile("default").token_account, "bot-token");
  EXPECT_EQ(upsert_profile("default", {.label = "Main"}).label, "Main");
}

TEST_F(ProfileChanges, UpsertKeepsWhatIsNotGivenAndTakesEmptyUsernames) {
  put_standard();
  Profile updated = upsert_profile("work", {.label = "", .username = ""});
  EXPECT_EQ(updated.label, "Work");
  EXPECT_EQ(updated.username, "");
  EXPECT_EQ(updated.bot_id, 100);
  EXPECT_EQ(updated.generation, kGeneration);
  EXPECT_EQ(stored()["profiles"]["work"]["username"], "");
  EXPECT_EQ(upsert_profile("new-one", {.label = ""}).label, "new-one");
  // Keys the record does not know survive the change.
  EXPECT_EQ(stored()["profiles"]["work"]["custom"], Json::array({1, 2}));
}

TEST_F(ProfileChanges, UpsertMintsAGenerationOnlyForANewBotOrAChangedSwitch) {
  put_standard();
  EXPECT_EQ(upsert_profile("work", {.label = "Renamed", .username = "bot"}).generation, kGeneration);
  EXPECT_EQ(upsert_profile("work", {.bot_id = 100, .enabled = true}).generation, kGeneration);
  std::optional<std::string> after_bot = upsert_profile("work", {.bot_id = 101}).generation;
  EXPECT_TRUE(is_generation(after_bot));
  EXPECT_NE(after_bot, kGeneration);
  std::optional<std::string> after_switch = upsert_profile("work", {.enabled = false}).generation;
  EXPECT_NE(after_switch, after_bot);
  EXPECT_FALSE(get_profile("work").enabled);
  EXPECT_EQ(get_profile("work").generation, after_switch);
}

TEST_F(ProfileChanges, UpsertGivesAProfileWithoutAGenerationOne) {
  put_json(registry2({{"work", {{"label", "Work"}}}}));
  EXPECT_TRUE(is_generation(upsert_profile("work").generation));
}

TEST_F(ProfileChanges, UpsertLeavesAManagedProfilesBotToTheCredentialLifecycle) {
  put_standard();
  const std::string before = bytes();
  EXPECT_EQ(error_of([] { upsert_profile("bound", {.bot_id = 901}); }), MANAGED_IDENTITY_MESSAGE);
  EXPECT_EQ(bytes(), before);
  EXPECT_EQ(upsert_profile("bound", {.label = "Still", .bot_id = 900}).label, "Still");
  Profile relabelled = upsert_profile("bound", {.username = "managed_bot"});
  EXPECT_EQ(relabelled.credential_id, credential.id);
  EXPECT_EQ(unordered(stored()["profiles"]["bound"]["credential"]), unordered(credential.reference));
  EXPECT_EQ(stored()["profiles"]["bound"]["credential_context"], "vault-1");
}

TEST_F(ProfileChanges, UpsertChecksInItsOrderAndWritesNothingWhenItFails) {
  put_standard();
  const std::string before = bytes();
  EXPECT_EQ(error_of([] { upsert_profile("Bad", {.bot_id = 0}); }), INVALID_SLUG_MESSAGE);
  EXPECT_EQ(error_of([] { upsert_profile("bound", {.bot_id = 0}); }), BAD_BOT_ID_MESSAGE);
  EXPECT_EQ(error_of([] { upsert_profile("bound", {.bot_id = 100}); }),
            "bot id 100 is already configured for profile 'work'.");
  EXPECT_EQ(bytes(), before);
  put("{");
  EXPECT_EQ(error_of([] { upsert_profile("work"); }), UNREADABLE_REGISTRY_MESSAGE);
  EXPECT_EQ(bytes(), "{");
}

// --- setters ------------------------------------------------------------------------

TEST_F(ProfileChanges, SetEnabledWritesAlwaysAndMintsOnlyOnAChange) {
  put(R"({"profiles": {"work": {"bot_id": 4}}, "note": 1})");
  Profile same = set_enabled("work", true);
  EXPECT_EQ(same.generation, std::nullopt);  // unchanged, even when absent
  Json stored = this->stored();
  EXPECT_EQ(stored["version"], 2) << "the registry was written";
  EXPECT_FALSE(stored["profiles"]["work"].contains("generation"));
  Profile off = set_enabled("work", false);
  EXPECT_FALSE(off.enabled);
  EXPECT_TRUE(is_generation(off.generation));
  EXPECT_EQ(set_enabled("work", false).generation, off.generation);
  EXPECT_NE(set_enabled("work", true).generation, off.generation);
}

TEST_F(ProfileChanges, SetRequestRouterChangesOnlyTheRouter) {
  put_standard();
  Profile on = set_request_router("work", true);
  EXPECT_EQ(on.request_router, true);
  EXPECT_EQ(on.generation, kGeneration);
  EXPECT_EQ(stored()["profiles"]["work"]["request_router"], true);
  EXPECT_EQ(set_request_router("work", false).request_router, false);
  EXPECT_EQ(stored()["profiles"]["work"]["request_router"], false);
  EXPECT_EQ(stored()["profiles"]["work"]["custom"], Json::array({1, 2}));
  EXPECT_EQ(set_request_router("bound", true).credential_id, credential.id);
}

TEST_F(ProfileChanges, SetApiBaseStoresTheCanonicalBase) {
  put_standard();
  EXPECT_EQ(set_api_base("work", "http://localhost:08081///").api_base, "http://localhost:8081");
  EXPECT_EQ(stored()["profiles"]["work"]["api_base"], "http://localhost:8081");
  EXPECT_EQ(set_api_base("work", " https://api.telegram.org/ ").api_base, std::nullopt);
  EXPECT_FALSE(stored()["profiles"]["work"].contains("api_base"));
  set_api_base("work", "http://127.0.0.1:9000");
  EXPECT_EQ(set_api_base("work", std::nullopt).api_base, std::nullopt);
  EXPECT_EQ(get_profile("work").generation, kGeneration);
}

TEST_F(ProfileChanges, SetApiBaseRefusesABadBaseBeforeLookingTheProfileUp) {
  put_standard();
  const std::string before = bytes();
  const std::pair<std::string, std::string_view> cases[] = {
      {"http://localhost:0", local_api::PORT_RANGE_MESSAGE},
      {"http://localhost:65536", local_api::PORT_RANGE_MESSAGE},
      {"https://localhost:8081", local_api::LOOPBACK_FORM_MESSAGE},
      {"http://example.org:8081", local_api::LOOPBACK_FORM_MESSAGE},
  };
  for (const auto& [base, message] : cases) {
    EXPECT_EQ(error_of([&] { set_api_base("nobody", base); }), message) << base;
    EXPECT_THROW(set_api_base("work", base), ProfileError) << base;
    EXPECT_EQ(cause_of([&] { set_api_base("work", base); }), message) << "the local API error is the cause";
  }
  EXPECT_EQ(bytes(), before);
}

TEST_F(ProfileChanges, ChangesOfAnUnlistedProfileFailWithTheLookupMessage) {
  put_json(registry2({{"work", {{"bot_id", 1}}}}));
  const std::string before = bytes();
  for (std::string slug : {"nobody", "default"}) {
    const std::string message = "no profile '" + slug + "'.";
    EXPECT_EQ(error_of([&] { set_enabled(slug, false); }), message);
    EXPECT_EQ(error_of([&] { set_request_router(slug, true); }), message);
    EXPECT_EQ(error_of([&] { set_api_base(slug, "http://localhost:1"); }), message);
    EXPECT_EQ(error_of([&] { ensure_generation(slug); }), message);
    EXPECT_EQ(error_of([&] { remove_profile(slug); }),
              slug == "default" ? std::string(DEFAULT_NOT_REMOVABLE_MESSAGE) : message);
  }
  for (auto change : std::vector<std::function<void()>>{[] { set_enabled("Bad", true); },
                                                        [] { set_request_router("Bad", true); },
                                                        [] { set_api_base("Bad", std::nullopt); },
                                                        [] { ensure_generation("Bad"); },
                                                        [] { remove_profile("Bad"); }}) {
    EXPECT_EQ(error_of(change), INVALID_SLUG_MESSAGE);
  }
  EXPECT_EQ(bytes(), before);
}

// --- ensure_generation ---------------------------------------------------------------

TEST_F(ProfileChanges, EnsureGenerationNeedsAnEnabledVerifiedProfile) {
  put_json(registry2({{"off", {{"bot_id", 1}, {"enabled", false}}}, {"unverified", {{"label", "U"}}}}));
  const std::string before = bytes();
  EXPECT_EQ(error_of([] { ensure_generation("off"); }), MONITORING_MESSAGE);
  EXPECT_EQ(error_of([] { ensure_generation("unverified"); }), MONITORING_MESSAGE);
  EXPECT_EQ(bytes(), before);
}

TEST_F(ProfileChanges, EnsureGenerationMintsOnceAndThenWritesNothing) {
  put_json(registry2({{"work", {{"bot_id", 1}}}}));
  Profile first = ensure_generation("work");
  EXPECT_TRUE(is_generation(first.generation));
  EXPECT_EQ(get_profile("work").generation, first.generation);
  const std::string after = bytes();
  fs::remove(file());
  put(after);
  const auto written_at = fs::last_write_time(file());
  EXPECT_EQ(ensure_generation("work").generation, first.generation);
  EXPECT_EQ(fs::last_write_time(file()), written_at);
  EXPECT_EQ(bytes(), after);
}

// --- remove_profile ------------------------------------------------------------------

TEST_F(ProfileChanges, RemoveRefusesTheDefaultEvenWhenUnlistedAndManagedProfiles) {
  put_standard();
  EXPECT_EQ(error_of([] { remove_profile("default"); }), DEFAULT_NOT_REMOVABLE_MESSAGE);
  put_json(registry2({{"bound", managed_entry(credential, 900)}}));
  EXPECT_EQ(error_of([] { remove_profile("default"); }), DEFAULT_NOT_REMOVABLE_MESSAGE);
  EXPECT_EQ(error_of([] { remove_profile("bound"); }), MANAGED_REMOVAL_MESSAGE);
  EXPECT_TRUE(is_managed(get_profile("bound")));
}

TEST_F(ProfileChanges, RemoveDropsTheEntryAndItsTelegramPersonaBinding) {
  put_standard();
  testing_support::write_file(folder / "addons.json",
                              R"({"schema": 1, "bots": {"work": {"persona": "p"}, "imessage:work": {"persona": "p"}}})");
  remove_profile("work");
  EXPECT_FALSE(stored()["profiles"].contains("work"));
  EXPECT_TRUE(stored()["profiles"].contains("bound"));
  EXPECT_EQ(error_of([] { get_profile("work"); }), "no profile 'work'.");
  Json addons = Json::parse(folder.read(folder / "addons.json"));
  EXPECT_EQ(addons["bots"], Json::parse(R"({"imessage:work": {"persona": "p"}})"));
}

TEST_F(ProfileChanges, RemoveStandsWhenThePersonasRegistryCannotBeChanged) {
  put_standard();
  testing_support::write_file(folder / "addons.json", "not json");
  EXPECT_NO_THROW(remove_profile("work"));
  EXPECT_FALSE(stored()["profiles"].contains("work"));
  EXPECT_EQ(folder.read(folder / "addons.json"), "not json");
}

TEST_F(ProfileChanges, RemoveTakesThePersonasLockOnlyInsideTheTransaction) {
  // With the personas lock held elsewhere the removal still writes the
  // registry first, then waits for the lock to drop the binding.
  put_standard();
  testing_support::write_file(folder / "addons.json", R"({"bots": {"work": {"persona": "p"}}})");
  std::unique_lock personas(addons::LOCK());
  auto removal = std::async(std::launch::async, [] { remove_profile("work"); });
  ASSERT_TRUE(testing_support::wait_until([&] { return !stored()["profiles"].contains("work"); }));
  EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout);
  personas.unlock();
  ASSERT_EQ(removal.wait_for(10s), std::future_status::ready);
  removal.get();
  EXPECT_EQ(Json::parse(folder.read(folder / "addons.json"))["bots"], Json::object());
}

// --- Concurrency ---------------------------------------------------------------------

// Changes from several processes at once: each is a read-modify-write inside
// the access transaction, so none may be lost.
TEST_F(ProfileChanges, ChangesFromTwoProcessesAreAllKept) {
  constexpr int kRounds = 15;
  put_json(registry2({{"default", Json::object()}}));
  auto add_profiles = [](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      std::string slug = prefix + std::to_string(i);
      upsert_profile(slug, {.label = slug});
      set_request_router(slug, true);
    }
  };
  std::vector<pid_t> children;
  for (std::string prefix : {"a", "b"}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int status = 0;
      try {
        add_profiles(prefix);
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  add_profiles("c");
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Registry registry = read_registry();
  EXPECT_EQ(registry.size(), 1u + 3 * kRounds);
  for (std::string prefix : {"a", "b", "c"}) {
    for (int i = 0; i < kRounds; ++i) {
      std::string slug = prefix + std::to_string(i);
      Profile profile = get_profile(slug);
      EXPECT_EQ(profile.label, slug);
      EXPECT_EQ(profile.request_router, true) << slug;
    }
  }
}

TEST_F(ProfileChanges, AChangeWaitsForTheAccessTransactionOfAnotherProcess) {
  put_standard();
  testing_support::LockHolder holder(state / "access.lock");
  ASSERT_TRUE(holder.locked());
  auto change = std::async(std::launch::async, [] { return set_enabled("work", false); });
  EXPECT_EQ(change.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(get_profile("work").enabled);
  holder.release();
  ASSERT_EQ(change.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(change.get().enabled);
}

}  // namespace
}  // namespace vardeko::profiles
