// The bridge program's entry.
#include "vardeko/entry.hpp"

int main(int argc, char** argv) { return vardeko::entry::main(argc, argv); }
