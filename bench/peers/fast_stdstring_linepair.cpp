// fast_stdstring_linepair.cpp - the line-pair driver written with std::string by a user who
// minds speed: the whole file read with read(2) and the text-mode rules applied to it once,
// lines found with memchr, the same strings made with the same concatenation chain,
// first + " " + second + "EOS" assigned to a long-lived string, and the report written through
// a 64 KiB buffer with one fwrite each time it fills. The same framing and exit statuses as
// linepair (255 for a wrong command line, 254 for a file that cannot be opened or read); it has
// no heap of its own to count, so both free-memory counts are "0".
#include <ctime>
#include <string>
#include <vector>

#include "peerlines.h"

int main(int argc, char** argv) {
  peer::output out;
  if (argc != 2) {
    out.put("Usage: ");
    out.put(argc > 0 ? argv[0] : "");
    out.put(" filename");
    return 255;
  }
  out.put("0\n");
  std::vector<char> bytes;
  if (!peer::loadtext(argv[1], bytes)) {
    out.put("Cannot find, open or use file ");
    out.put(argv[1]);
    return 254;
  }
  peer::lines in(bytes.data(), bytes.data() + bytes.size());
  std::string longlived;
  const std::time_t start = std::time(nullptr);
  do {
    const std::string first(in.next());
    const std::string second(in.next());
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): the pass's own partials
    longlived = first + " " + second + "EOS";
    out.put(longlived);
    out.put("\n");
  } while (!in.ended());
  const std::time_t end = std::time(nullptr);
  out.put("0\nElapsed time is ");
  out.put(std::to_string(end - start));
  out.put(" sec");
  return 0;
}
