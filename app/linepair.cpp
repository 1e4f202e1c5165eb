// linepair.cpp - the driver: command line, heap set-up, the reading loop and the report.
#include "app/linepair.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "heap/gcheap.h"
#include "platform/platform.h"
#include "string/gcstring.h"

namespace {

constexpr std::uint16_t kArenaBytes = 5000;
constexpr std::int16_t kReleaseLimit = 12000;

// The heap is set up through this one call and nowhere else.
void setupheap(std::uint16_t capacity, std::int16_t release_limit) {
  gcinit(capacity, release_limit);
}

// end - start as a signed 32-bit subtraction that wraps instead of overflowing.
std::int32_t elapsed(std::int32_t start, std::int32_t end) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(end) -
                                   static_cast<std::uint32_t>(start));
}

}  // namespace

// Each destruction counts one release, so the destruction order fixes which blocks are dead
// when the release limit forces a compaction. It is not the reverse of the making order: the
// marker, made third, is destroyed third, so it lives in storage of its own.
void linepair_pass(std::istream& in, gcstring& longlived, std::ostream& out) {
  gcstring first;
  gcstring second;
  in >> first;
  in >> second;
  std::optional<gcstring> marker(std::in_place, "EOS");
  gcstring separator(" ");
  gcstring partial1 = first + separator;
  gcstring partial2 = partial1 + second;
  {
    gcstring partial3 = partial2 + *marker;
    gcstring resultcopy = (longlived = partial3);
    pfwrite(out << longlived, "\n");
  }
  marker.reset();
}

int linepair_main(int argc, char** argv) {
  std::ostream& out = pfout();
  if (argc != 2) {
    out << "Usage: " << (argc > 0 && argv[0] != nullptr ? argv[0] : "") << " filename";
    pfexit(-1);
  }
  const char* name = argv[1];
  out << pffreemem() << "\n";
  setupheap(kArenaBytes, kReleaseLimit);
  int readerror = 0;
  {
    gcstring longlived;
    pftextfile in(name);
    if (in.rdstate() != std::ios_base::goodbit) {
      out << "Cannot find, open or use file " << name;
      pfexit(-2);
    }
    const std::int32_t start = pftime();
    while (in.rdstate() == std::ios_base::goodbit) linepair_pass(in, longlived, out);
    const std::int32_t end = pftime();
    out << pffreemem();
    out << "\nElapsed time is " << elapsed(start, end) << " sec";
    readerror = in.error();
  }  // the stream, made after the long-lived string, is destroyed and closed before it
  int status = 0;
  if (readerror != 0) {
    pferr() << "Error:  Cannot read file " << name << ": " << std::strerror(readerror) << "\n";
    status = 1;
  }
  out.flush();
  if (pfouterror() != 0) {
    pferr() << "Error:  Cannot write standard output: " << std::strerror(pfouterror()) << "\n";
    status = 1;
  }
  return status;
}
