// staleview - a user's program against the installed gcstring library, which is built without
// AddressSanitizer. In debug mode a view kept across an allocation that compacts points at the
// old place of its block, in the arena's free tail, filled with gcdebugfill. Given "stale" it
// writes the view's address to standard error and then reads the view: built with
// -fsanitize=address, the read ends the process with the sanitizer's use-after-poison report;
// built without, it prints the fill. Given nothing, it reads the view taken again, and prints it.
#include <gcstring/gcstring.h>

#include <iostream>
#include <memory>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
  const bool stale = argc > 1 && std::string_view(argv[1]) == "stale";
  gcinit(200, 12000);
  gcsetdebug(true);
  auto dead = std::make_unique<gcstring>("a block that dies before the kept one");  // 46 bytes
  const gcstring kept = "kept";                                                     // 14 bytes
  const std::string_view before = kept.view();
  dead.reset();
  // Compacts first: kept slides down from 46 to 0, and the new block takes 14 to 28, so kept's
  // old text, at 54, lies in the free tail.
  const gcstring made = "made";
  if (kept.view().data() == before.data()) {
    std::cerr << "staleview: the kept block did not move\n";
    return 2;
  }
  if (stale) std::cerr << "staleview: reading " << static_cast<const void*>(before.data()) << '\n';
  std::cout << std::string(stale ? before : kept.view()) << '\n';
  return 0;
}
