#include "vardeko/entry.hpp"

#include <fcntl.h>

#include <clocale>
#include <iostream>
#include <locale>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "vardeko/cli.hpp"
#include "vardeko/commands.hpp"

namespace vardeko::entry {
namespace {

constexpr std::string_view kProgName = "vardeko";

// Locales whose character type is UTF-8, most neutral first. "C.UTF-8" keeps
// every other convention of the "C" locale; the others are fall-backs for
// systems that lack it.
constexpr const char* kUtf8Locales[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8", "en_US.utf8"};

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The classic locale with only its character handling taken from a UTF-8
// locale, so numbers and the like are formatted as before; none when this
// system has no UTF-8 locale.
bool make_utf8_locale(std::locale& out) {
  for (const char* name : kUtf8Locales) {
    try {
      out = std::locale(std::locale::classic(), name, std::locale::ctype);
      return true;
    } catch (const std::runtime_error&) {
      // Not installed here; try the next one.
    }
  }
  return false;
}

void set_default(std::string_view name, std::string_view value) {
  if (!platform::env::get(name)) platform::env::set(name, value);
}

}  // namespace

void _force_utf8() {
  // Narrow streams write the bytes they are given, and all text in this
  // program is UTF-8 already; what depends on the locale is every conversion
  // between characters and bytes: the C runtime's (mbrtowc, wcrtomb, wide
  // stdio, which the synchronised wide standard streams go through) and the
  // C++ library's codecvt in streams made later. Switching the character
  // category of both to UTF-8 makes them read and write UTF-8 whatever
  // LANG/LC_ALL say. Without a UTF-8 locale everything stays as it was.
  std::locale utf8;
  if (make_utf8_locale(utf8)) {
    std::locale::global(utf8);  // also switches the C runtime's LC_CTYPE
    // A stream that is absent (its descriptor closed) is left alone.
    if (fd_open(0)) std::wcin.imbue(utf8);
    if (fd_open(1)) std::wcout.imbue(utf8);
    if (fd_open(2)) std::wcerr.imbue(utf8);
  }
  // Inherited by every child whose environment derives from ours. A value
  // already present, an empty one included, is the user's choice and stays.
  set_default("PYTHONUTF8", "1");
  set_default("PYTHONIOENCODING", "utf-8");
}

int main(int argc, char** argv) {
  _force_utf8();
  // Settings of the configuration are taken from the environment the first
  // time one is asked for, which is only from here on: every module starts
  // with the switched runtime and the defaults above in place.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  commands::declare_commands();
  return cli::main(args, kProgName);
}

}  // namespace vardeko::entry
