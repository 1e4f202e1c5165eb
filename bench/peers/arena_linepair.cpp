// arena_linepair.cpp - the speed-minded std::string driver with an arena: every string of a
// pass lives in a std::pmr::monotonic_buffer_resource over a buffer on the stack, which is
// released at the end of each pass, so a pass allocates by moving a pointer and frees nothing.
// Reading, the concatenation chain, the long-lived string and the output are as in
// fast_stdstring_linepair.cpp.
#include <array>
#include <cstddef>
#include <memory_resource>
#include <string>

#include "peerlines.h"

int main(int argc, char** argv) {
  std::string longlived;
  // A pass's strings take at most a few times the longest text's 254 bytes; the resource falls
  // back to the default one if they ever need more.
  std::array<std::byte, 8192> space;
  std::pmr::monotonic_buffer_resource pass(space.data(), space.size());
  // operator+ makes its result with the allocator a copy of its left operand would get, which
  // for a polymorphic allocator is the default resource: so the pass's resource is made that.
  std::pmr::set_default_resource(&pass);
  return peer::drive(argc, argv, [&](peer::lines& in, peer::output& out) {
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
  });
}
