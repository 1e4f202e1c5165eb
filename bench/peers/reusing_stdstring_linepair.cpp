// reusing_stdstring_linepair.cpp - the line-pair driver written with std::string at its best: the
// whole file read with read(2) and the text-mode rules applied to it once, lines found with
// memchr, and the two line strings and the joined one kept across passes, each filled again with
// assign and append into the capacity it already has, so that after the first passes no pass
// allocates. The report is written through a 64 KiB buffer with one fwrite each time it fills.
#include <string>

#include "peerlines.h"

int main(int argc, char** argv) {
  std::string first;
  std::string second;
  std::string joined;
  return peer::drive(argc, argv, [&](peer::lines& in, peer::output& out) {
    first.assign(in.next());
    second.assign(in.next());
    joined.assign(first);
    joined.append(1, ' ');
    joined.append(second);
    joined.append("EOS", 3);
    out.put(joined);
    out.put("\n");
  });
}
