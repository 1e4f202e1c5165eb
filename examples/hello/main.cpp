// hello - one arena of fixed size holds every text; a copy shares its block; a text that a
// compaction moves is found again by every string that holds it.
#include <gcstring/gcstring.h>

#include <iostream>

int main() {
  gcinit(60, 1000);  // an arena of 60 bytes for the whole run, obtained once
  gcstring first = "a text that will die";
  const gcstring kept = "kept";
  const gcstring copy = kept;  // a second holder of kept's block: nothing is allocated
  first = kept;                // the first block has no holder left: it is dead, in place
  gcdump(std::cout);
  for (int i = 0; i < 1000; ++i) {
    const gcstring joined = kept + copy;  // 18 bytes; when they do not fit, the arena compacts
  }
  gcdump(std::cout);  // kept has slid down to 0; its three holders share the one cell rewritten
  const gcstats s = gcstatistics();
  std::cout << first << " and " << copy << ": " << s.blocks_made << " blocks made, peak "
            << s.peak_used << " of 60 bytes, " << s.cells_rewritten << " cell rewritten\n";
}
