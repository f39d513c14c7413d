// The bridge program's entry.
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  static constexpr std::string_view kUsage = "Usage: vardeko [OPTIONS] COMMAND [ARGS]...\n";
  if (argc < 2) {
    std::cout << kUsage;
    return 0;
  }
  std::cerr << kUsage << "Try 'vardeko --help' for help.\n\nError: No such command '" << argv[1] << "'.\n";
  return 2;
}
