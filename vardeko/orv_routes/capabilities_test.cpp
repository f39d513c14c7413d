#include "vardeko/orv_routes/capabilities.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/agent_stand_ins.hpp"
#include "testing/state_folder.hpp"

namespace vardeko::orv_routes {
namespace {

namespace fs = std::filesystem;
using testing_support::AgentReply;

class Capabilities : public ::testing::Test {
 protected:
  void SetUp() override {
    _clear_capability_cache();
    agents_.install(env_);
    // A program file of the test's own, so that it can be touched and linked.
    write_program(program_);
  }
  void TearDown() override { _clear_capability_cache(); }

  void write_program(const fs::path& path) {
    testing_support::write_file(
        path, "#!/bin/sh\nexec '" + (testing_support::agent_stand_in_folder() / "agent-harness").string() + "' orv \"$@\"\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  void answer(const nlohmann::json& document, int status = 0) {
    agents_.reply("orv-capabilities", AgentReply{.events = {document}, .status = status});
  }
  std::size_t queries() const { return agents_.calls().size(); }
  std::string contract(const fs::path& program) const {
    return "This ORV binary cannot read SDK authentication routes. Update the program selected by /harness (`" +
           program.string() + "`). The selected payment route was kept.";
  }

  testing_support::ScopedEnv env_;
  testing_support::StateFolder state_{"caps"};
  testing_support::AgentStandIns agents_{state_.tmp / "agents"};
  fs::path program_ = state_.tmp / "orv-bin" / "orv";
};

TEST_F(Capabilities, OneQueryPerUnchangedProgram) {
  answer(testing_support::orv_capabilities_document(true));
  auto first = capabilities(program_.string());
  EXPECT_EQ(first["capabilities"]["images"], true);
  EXPECT_EQ(first["schemaVersion"], 1);
  capabilities(program_.string());
  EXPECT_EQ(queries(), 1u);
  auto calls = agents_.calls();
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"capabilities", "--json"}));

  // A link shares its target's entry.
  fs::create_symlink(program_, state_.tmp / "orv-link");
  capabilities((state_.tmp / "orv-link").string());
  EXPECT_EQ(queries(), 1u);

  // A changed file is asked again, and its old entry gives way.
  fs::last_write_time(program_, fs::last_write_time(program_) + std::chrono::seconds(5));
  answer(testing_support::orv_capabilities_document(false));
  EXPECT_EQ(capabilities(program_.string())["capabilities"]["images"], false);
  EXPECT_EQ(queries(), 2u);
  capabilities(program_.string());
  EXPECT_EQ(queries(), 2u);
}

TEST_F(Capabilities, ContractAnswersThatAreRefused) {
  auto good = testing_support::orv_capabilities_document(true);
  struct Case {
    const char* name;
    nlohmann::json document;
    int status;
  };
  auto with_version = [&](nlohmann::json version) {
    auto d = good;
    d["schemaVersion"] = std::move(version);
    return d;
  };
  const Case cases[] = {
      {"version true", with_version(true), 0},
      {"version 1.0", with_version(1.0), 0},
      {"version text", with_version("1"), 0},
      {"exit status 1", good, 1},
      {"an array", nlohmann::json::array({1}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.document, c.status);
    try {
      capabilities(program_.string());
      FAIL() << "accepted";
    } catch (const RouteError& error) {
      EXPECT_EQ(error.what(), contract(program_));
    }
  }
}

TEST_F(Capabilities, MissingRouteSupportIsRefusedAndNotCached) {
  auto document = testing_support::orv_capabilities_document(true);
  document["capabilities"]["toolsets"] = 1;
  answer(document);
  for (int i = 0; i < 2; ++i) {
    try {
      capabilities(program_.string());
      FAIL();
    } catch (const RouteError& error) {
      EXPECT_STREQ(error.what(), "The selected ORV binary lacks SDK route support. Update ORV before selecting a route.");
    }
  }
  EXPECT_EQ(queries(), 2u);
  document["capabilities"].erase("toolsets");
  document["capabilities"]["toolsets"] = true;
  document["capabilities"].erase("sdkRun");
  answer(document);
  EXPECT_THROW(capabilities(program_.string()), RouteError);
}

TEST_F(Capabilities, ProgramsThatCannotBeFoundOrIdentified) {
  try {
    capabilities("orv");  // a bare name is not looked up on PATH here
    FAIL();
  } catch (const RouteError& error) {
    EXPECT_STREQ(error.what(), "The ORV program is unavailable. Install a compatible ORV binary.");
  }
  // Without an executable the harness resolution picks the stand-in on PATH.
  answer(testing_support::orv_capabilities_document(true));
  EXPECT_EQ(program(), agents_.program("orv"));
  EXPECT_EQ(capabilities()["schemaVersion"], 1);

  env_.set("PATH", (state_.tmp / "nowhere").string());
  testing_support::StateFolder bare("caps-none");
  EXPECT_THROW(
      {
        try {
          program();
        } catch (const RouteError& error) {
          EXPECT_STREQ(error.what(), "ORV is not installed. Install a binary with SDK route support.");
          throw;
        }
      },
      RouteError);
}

TEST(ImagesUnsupported, IsARouteErrorWithItsCode) {
  ImagesUnsupported error;
  const RouteError& base = error;
  EXPECT_STREQ(base.what(), "unsupported_input");
  EXPECT_TRUE(dynamic_cast<const std::invalid_argument*>(&base) != nullptr);
}

}  // namespace
}  // namespace vardeko::orv_routes
