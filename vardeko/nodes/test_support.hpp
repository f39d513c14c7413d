#pragma once
// What the node registry's tests share: a private state folder and desktop
// home, the `tarnix` stand-in as the tool, and a readable form of registries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/support.hpp"
#include "testing/tarnix_stand_in.hpp"
#include "vardeko/config/core.hpp"
#include "vardeko/nodes/nodes.hpp"

namespace vardeko::nodes::nodes_testing {

namespace fs = std::filesystem;

class NodesTool : public ::testing::Test {
 protected:
  NodesTool() {
    env.unset("VARDEKO_TARNIX_HOME").unset("VARDEKO_WRENGAL_HOME").unset("TARNIX_HOME");
    env.set("TARNIX_STANDIN", tool.folder().string());
    env.set("HOME", (base / "user").string());
    fs::create_directories(base / "user");
    fs::create_directories(home);
  }

  // The question the stand-in was asked by `args`.
  static std::string question(const std::vector<std::string>& args) {
    using V = std::vector<std::string>;
    if (args == V{"list", "--include-account", "--json"}) return "list-account";
    if (args == V{"list", "--json"}) return "list";
    if (args == V{"shared", "list", "--json"}) return "shared";
    if (args == V{"login", "--status"}) return "login";
    return "?";
  }
  std::vector<std::string> questions() const {
    std::vector<std::string> out;
    for (const auto& call : tool.calls()) out.push_back(question(call.args));
    return out;
  }
  void forget_calls() const { fs::remove_all(tool.folder() / "calls"); }
  void clear_replies() const {
    for (const char* q : {"list-account", "list", "shared", "login"}) tool.clear(q);
  }

  // "configured|unconfigured home=<h>: node; node; ..." with the test's base
  // folder written as $B and only the fields a node has.
  std::string describe(const Registry& registry) const {
    std::string out = registry.configured ? "configured" : "unconfigured";
    out += " home=" + (registry.home ? *registry.home : std::string("none")) + ":";
    for (const auto& [key, node] : registry.nodes) {
      out += " " + describe(node);
      if (key != node.id) out += "(key " + key + ")";
      out += ";";
    }
    std::string b = base.string();
    for (std::size_t at; (at = out.find(b)) != std::string::npos;) out.replace(at, b.size(), "$B");
    return out;
  }
  static std::string describe(const Node& node) {
    std::string out = node.id + "[";
    auto field = [&](const char* name, const std::optional<std::string>& value) {
      if (value) out += std::string(name) + "=" + *value + ",";
    };
    field("dir", node.directory);
    field("parent", node.parent);
    if (node.shared) out += "shared,";
    if (!node.domains.empty()) {
      out += "domains=";
      for (const auto& d : node.domains) out += d + "|";
      out += ",";
    }
    field("row", node.row_uuid);
    field("owner", node.owner_email);
    field("role", node.role);
    field("mode", node.grant_mode);
    field("remote", node.remote_ref);
    if (out.back() == ',') out.pop_back();
    return out + "]";
  }

  testing_support::TempDir tmp{"nodes"};
  fs::path base = fs::canonical(tmp.path());
  fs::path state = base / "state";
  fs::path home = base / "desk";
  testing_support::TarnixStandIn tool{base / "tool"};
  testing_support::ScopedEnv env;
  config::ScopedLoadContext load{[this] {
    config::LoadContext c;
    c.home = base / "user";
    c.env = {{"VARDEKO_STATE_DIR", state.string()},
             {"VARDEKO_TARNIX_BIN", tool.program().string()},
             {"VARDEKO_WORKING_DIR", (base / "work").string()}};
    return c;
  }()};
};

}  // namespace vardeko::nodes::nodes_testing
