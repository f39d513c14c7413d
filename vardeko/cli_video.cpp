#include "vardeko/cli_video.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "vardeko/cli.hpp"
#include "vardeko/cli_exits.hpp"
#include "vardeko/video_inspect.hpp"

namespace vardeko::cli {

void inspect_video_command(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> frames;
  try {
    frames = video_inspect::inspect_video(path, _turn_profile());
  } catch (const video_inspect::VideoInspectError& e) {
    std::throw_with_nested(CommandError(e.what()));
  }
  for (const auto& frame : frames) std::cout << frame.string() << "\n";
  std::cout << std::flush;
}

void add_inspect_video(CLI::App& root) {
  auto path = std::make_shared<std::string>();
  CLI::App* command = root.add_subcommand("inspect-video");
  command->group("");  // hidden: runs when named, not listed in help
  command->add_option("path", *path)->required();
  command->callback([path] { inspect_video_command(*path); });
}

}  // namespace vardeko::cli
