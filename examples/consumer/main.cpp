// consumer - a program that uses gcstring: it sets up the heap, makes, copies and joins
// strings, reads the lines of a file and writes them back, then what the heap did.
//
//   consumer FILE
#include <iostream>

#include "heap/gcheap.h"
#include "platform/platform.h"
#include "string/gcstring.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer FILE\n";
    return 2;
  }
  // Every text lives in one arena of 400 bytes, compacted after every 10 string destructions.
  gcinit(400, 10);
  {
    const gcstring hello = "hello";
    const gcstring copy = hello;  // shares the text of hello: nothing is allocated
    std::cout << hello + ", " + copy + "!" << "\n";

    // The file is read as text, carriage returns dropped. Each >> takes one line and the
    // whitespace after it, blank lines included, so the stream stays good while a line follows.
    pftextfile in(argv[1]);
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
      all = all + line + ";";
    }
    std::cout << all << "\n";
  }
}
