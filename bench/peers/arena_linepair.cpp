// arena_linepair.cpp - the speed-minded std::string driver with an arena: every string of a
// pass lives in a std::pmr::monotonic_buffer_resource over a buffer on the stack, which is
// released at the end of each pass, so a pass allocates by moving a pointer and frees nothing.
// Reading, the concatenation chain, the long-lived string and the output are as in
// fast_stdstring_linepair.cpp.
#include <array>
#include <cstddef>
#include <ctime>
#include <memory_resource>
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
  // A pass's strings take at most a few times the longest text's 254 bytes; the resource falls
  // back to the default one if they ever need more.
  std::array<std::byte, 8192> space;
  std::pmr::monotonic_buffer_resource pass(space.data(), space.size());
  // operator+ makes its result with the allocator a copy of its left operand would get, which
  // for a polymorphic allocator is the default resource: so the pass's resource is made that.
  std::pmr::set_default_resource(&pass);
  const std::time_t start = std::time(nullptr);
  do {
    {
      using text = std::pmr::string;
      const text first(in.next(), &pass);
      const text second(in.next(), &pass);
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation): the pass's own partials
      const text joined = first + " " + second + "EOS";
      longlived.assign(joined);
    }
    pass.release();
    out.put(longlived);
    out.put("\n");
  } while (!in.ended());
  const std::time_t end = std::time(nullptr);
  out.put("0\nElapsed time is ");
  out.put(std::to_string(end - start));
  out.put(" sec");
  return 0;
}
