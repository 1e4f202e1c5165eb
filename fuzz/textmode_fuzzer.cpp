// textmode_fuzzer.cpp - the driver's reading loop on arbitrary files through the text-mode
// stream, checked against the model of the line rule and of the text-mode filter.
//
// The first byte of an input sets the run up: bit 0 turns debug mode on, so that every
// allocation moves every block behind a dead one; bits 1 to 3 choose the release limit, so that
// the compactions it forces fall at every point of a pass; bit 4 pads the file, so that the rest
// of the input straddles the end of the stream's first 64 KiB block: a second byte then says how
// many of the file's bytes fall before that boundary, and bit 5 chooses blanks or carriage
// returns as the padding, the latter making a first block that the filter empties entirely. The
// rest of the input is the file's content.
//
// The file is read through the program's own text-mode stream, pass after pass as the driver
// reads it, into a string stream. What it wrote must be byte for byte what pairsof says the
// program writes between its counts, the stream must end having run out (eof set, badbit
// not), the heap must pass gccheck after every pass, and once the long-lived string is gone no
// cell may be left in use.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <ios>
#include <sstream>
#include <string>

#include "app/linepair.h"
#include "fuzzing.h"
#include "heap/gcheap.h"
#include "linemodel.h"
#include "platform/platform.h"
#include "string/gcstring.h"

using fuzzing::fail;

namespace {

// The driver's arena.
constexpr std::uint16_t kArena = 5000;
constexpr std::int16_t kLimits[8] = {12000, 0, 1, 2, 3, 4, 7, 11};
constexpr std::size_t kStreamBlock = std::size_t{64} * 1024;

// The input file, one per process so that parallel fuzzing processes do not share it; removed
// when the process exits. The name lives in plain storage so that it outlasts every destructor
// run at exit.
char inputname[4096];

void removeinput() { ::unlink(inputname); }

const char* inputpath() {
  if (inputname[0] == '\0') {
    const char* dir = std::getenv("TMPDIR");
    std::snprintf(inputname, sizeof inputname, "%s/linepair-fuzz-XXXXXX",
                  dir != nullptr && *dir != '\0' ? dir : "/tmp");
    const int fd = ::mkstemp(inputname);
    if (fd < 0) fail(std::string("cannot make the input file ") + inputname);
    ::close(fd);
    std::atexit(removeinput);
  }
  return inputname;
}

void writefile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) fail("cannot write the input file " + path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  std::size_t from = 1;
  std::string file;
  if ((control & 0x10) != 0) {
    const std::size_t before = size > 1 ? data[1] : 0;
    from = 2;
    file.assign(kStreamBlock - before, (control & 0x20) != 0 ? '\r' : ' ');
  }
  if (from < size) file.append(reinterpret_cast<const char*>(data + from), size - from);
  const std::string path = inputpath();
  writefile(path, file);

  pfsetfatal(fuzzing::throwfatal);
  gcinit(kArena, kLimits[(control >> 1) & 7]);
  gcsetdebug((control & 1) != 0);
  const std::uint32_t cells = pfcellsinuse();
  std::string written;
  try {
    gcstring longlived;
    pftextfile in(path.c_str());
    if (in.rdstate() != std::ios_base::goodbit) fail("cannot open the input file " + path);
    std::ostringstream out;
    int passes = 0;
    while (in.rdstate() == std::ios_base::goodbit) {
      linepair_pass(in, longlived, out);
      ++passes;
      if (const std::string broken = gccheck(); !broken.empty())
        fail("gccheck after pass " + std::to_string(passes) + ": " + broken);
    }
    // The loop ends as the driver's does: the stream has run out, and nothing worse. Whether
    // failbit is set too depends on where the last line ended, before the end or at it.
    if (!in.eof() || in.bad())
      fail("the stream ended in state " + std::to_string(in.rdstate()) + ", not at its end");
    if (in.error() != 0)
      fail("the input file could not be read: error " + std::to_string(in.error()));
    written = out.str();
  } catch (const fuzzing::fatalerror& e) {
    fail("unexpected fatal error: " + e.bytes());
  }
  if (const std::string broken = gccheck(); !broken.empty()) fail("gccheck at the end: " + broken);
  if (pfcellsinuse() != cells) fail("cells are left in use after the last string is gone");
  gcsetdebug(false);
  gcshutdown();
  pfsetfatal(nullptr);

  const std::string want = testing_support::pairsof(file);
  if (written != want)
    fail("the passes wrote other text: " + testing_support::firstdifference(written, want));
  return 0;
}
