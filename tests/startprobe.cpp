// startprobe.cpp - a program linked as linepair is, whose main only says that it was reached.
//
// linepair_test runs it under an address-space limit to learn whether a process linked like
// linepair gets as far as main there: where it does not, the dynamic loader or the libraries'
// start-up ran out of room before any code of the program's own, and the loader's exit says
// nothing about linepair. So that a probe that reaches main under a limit means linepair's
// start-up fits there too, the probe needs at least what linepair needs before main: it holds the
// whole driver, so the loader maps the same libraries, with the same thread-local data, and
// relocates the same code; and its zero-initialized block, mapped with the program before the
// loader runs, outweighs the few bytes by which its main and its path differ from linepair's.
#include <unistd.h>

#include <cstddef>

#include "linepair.h"

namespace {

constexpr std::size_t marginbytes = std::size_t{16} * 1024;

[[gnu::used]] char margin[marginbytes];

// The driver's entry, kept so that the linker takes in the driver and all it needs.
[[gnu::used]] void (*volatile const driver)(int, char**) = &linepair_main;

}  // namespace

int main() {
  constexpr char reached[] = "main\n";
  constexpr std::size_t length = sizeof reached - 1;
  return ::write(1, reached, length) == static_cast<ssize_t>(length) ? 0 : 2;
}
