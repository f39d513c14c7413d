#include "vardeko/cli_imessage.hpp"

#include "vardeko/command_tree/declare.hpp"

namespace vardeko::cli_imessage {

void imessage_group(CLI::App& root) { command_tree::unavailable_group(root, "imessage", "iMessage access and unlock.", true); }

}  // namespace vardeko::cli_imessage
