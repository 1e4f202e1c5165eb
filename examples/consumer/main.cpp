// consumer - a program that uses gcstring: it sets up the heap, makes, copies and joins
// strings, reads the lines of a file and writes them back, then prints what the heap did.
//
//   consumer FILE
#include <gcstring/gcstring.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer FILE\n";
    return 2;
  }
  // Every text lives in one arena of 200 bytes. The heap compacts it when a new block does not
  // fit, and when more than 10 strings have ended since the last compaction.
  gcinit(200, 10);
  {
    // The operands of + are evaluated in an order the compiler chooses, so the texts they join
    // are made first, each in a statement of its own: blocks are then made in the same order,
    // and the statistics below are the same, under every compiler.
    const gcstring hello = "hello";
    const gcstring copy = hello;  // shares the text of hello: nothing is allocated
    const gcstring comma = ", ";
    const gcstring semicolon = ";";
    std::cout << hello + comma + copy << "\n";

    // The file is read as text, carriage returns dropped. Each >> takes one line and the
    // whitespace after it, blank lines included, so the stream stays good while a line follows.
    pf::textfile in(argv[1]);
    if (!in) {
      std::cerr << "consumer: cannot open " << argv[1] << "\n";
      return 1;
    }
    gcstring line;
    gcstring all = "";
    int count = 0;
    in >> std::ws;
    while (in.good()) {
      in >> line;
      std::cout << ++count << ": [" << line << "]\n";
      all = all + line + semicolon;
    }
    std::cout << all << "\n";
  }
  // What the heap did; the same on every run over the same input.
  const gcstats stats = gcstatistics();
  std::cout << "blocks made: " << stats.blocks_made << "\n"
            << "compactions: " << stats.alloc_compactions << " for room, "
            << stats.release_compactions << " after releases\n"
            << "dead blocks removed: " << stats.dead_removed << ", bytes moved "
            << stats.bytes_moved << "\n"
            << "peak use: " << stats.peak_used << " of " << gcstate().capacity << " bytes\n";
}
