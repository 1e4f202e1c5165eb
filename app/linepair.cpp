// linepair.cpp - the driver: command line, heap set-up, the reading loop and the report.
#include "linepair.h"

#include <cstdint>
#include <cstring>
#include <ios>
#include <optional>

#include "gcheap.h"
#include "gcstring.h"
#include "pfstreams.h"
#include "platform.h"

namespace {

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
    gcstring resultcopy = longlived.share(partial3);
    writeline(out, longlived);
  }
  marker.reset();
}

int linepair_run(int argc, char** argv, std::ostream& out, std::ostream& err,
                 linepair_stopfn stop) {
  if (argc != 2) {
    out << "Usage: " << (argc > 0 && argv[0] != nullptr ? argv[0] : "") << " filename";
    stop(255);
    return 255;
  }
  const char* name = argv[1];
  // A report written into its own input would be read back as input, and an appended one
  // would keep the input from ever reaching its end.
  if (pf::sameregularfile(pf::descriptor(out), name)) {
    err << "Error:  Standard output is the input file " << name << "\n";
    return 1;
  }
  out << pf::freemem() << "\n";
  setupheap(linepair_arena, linepair_release_limit);
  int readerror = 0;
  {
    gcstring longlived;
    pf::textfile in(name);
    if (in.rdstate() != std::ios_base::goodbit) {
      out << "Cannot find, open or use file " << name;
      stop(254);  // the stream and the long-lived string are left as the process's end finds them
      return 254;
    }
    // A failed write of the report ends the reading, which an endless input would not.
    const std::int32_t start = pf::time();
    while (in.rdstate() == std::ios_base::goodbit && !out.bad()) linepair_pass(in, longlived, out);
    const std::int32_t end = pf::time();
    out << pf::freemem();
    out << "\nElapsed time is " << elapsed(start, end) << " sec";
    readerror = in.error();
  }  // the stream, made after the long-lived string, is destroyed and closed before it
  int status = 0;
  if (readerror != 0) {
    err << "Error:  Cannot read file " << name << ": " << std::strerror(readerror) << "\n";
    status = 1;
  }
  out.flush();
  if (out.bad()) {
    err << "Error:  Cannot write standard output: " << std::strerror(pf::writeerror(out)) << "\n";
    status = 1;
  }
  return status;
}

void linepair_main(int argc, char** argv) {
  pf::exit(linepair_run(argc, argv, pf::out(), pf::err(), pf::exit));
}
