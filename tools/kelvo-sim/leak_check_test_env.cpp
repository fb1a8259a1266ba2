// Linked into the tests of kelvo-sim itself: the program skips its leak
// check unless asked (main.cpp), and these tests ask, through the
// environment that every program they start inherits.
#include <cstdlib>
#include <string>

namespace {

[[maybe_unused]] const bool leakChecked = [] {
  std::string options = "detect_leaks=1";
  if (const char* o = std::getenv("ASAN_OPTIONS"); o && *o) options = std::string(o) + ":" + options;
  return ::setenv("ASAN_OPTIONS", options.c_str(), 1) == 0;
}();

}  // namespace
