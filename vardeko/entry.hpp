#pragma once
// What runs first when the bridge starts: put the process into a known text
// state, then hand the whole command line to the command-line root.

namespace vardeko::entry {

// Makes the C and C++ runtime treat text as UTF-8 whatever the locale says,
// and sets PYTHONUTF8=1 and PYTHONIOENCODING=utf-8 in the process environment
// unless present (an empty value counts as present), so every child started
// later inherits them. Never fails.
void _force_utf8();

// The program's entry: _force_utf8, then the command-line root with the
// program name "vardeko" and the arguments after argv[0]. Returns the exit
// status of the command that ran.
int main(int argc, char** argv);

}  // namespace vardeko::entry
