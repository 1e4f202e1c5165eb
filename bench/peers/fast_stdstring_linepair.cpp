// fast_stdstring_linepair.cpp - the line-pair driver written with std::string by a user who
// minds speed: the whole file read with read(2) and the text-mode rules applied to it once,
// lines found with memchr, the same strings made with the same concatenation chain,
// first + " " + second + "EOS" assigned to a long-lived string, and the report written through
// a 64 KiB buffer with one fwrite each time it fills.
#include <string>

#include "peerlines.h"

int main(int argc, char** argv) {
  std::string longlived;
  return peer::drive(argc, argv, [&](peer::lines& in, peer::output& out) {
    const std::string first(in.next());
    const std::string second(in.next());
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): the pass's own partials
    longlived = first + " " + second + "EOS";
    out.put(longlived);
    out.put("\n");
  });
}
