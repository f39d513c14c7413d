#pragma once
// The hidden `inspect-video` command: the still frames of a video, for an
// agent that cannot view the video itself, within the limits of the bot
// profile of the chat turn it runs in.
#include <filesystem>

namespace CLI {
class App;
}

namespace vardeko::cli {

// Prints the absolute path of each extracted frame, one a line, in frame
// order. An inspection error becomes the command's error report ("Error: "
// and its text, status 1); nothing is printed on standard output then.
void inspect_video_command(const std::filesystem::path& path);

// Declares `inspect-video PATH` on the root, hidden from its help.
void add_inspect_video(CLI::App& root);

}  // namespace vardeko::cli
