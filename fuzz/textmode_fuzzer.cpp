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

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <sstream>
#include <string>

#include "fuzzing.h"
#include "gcheap.h"
#include "gcstring.h"
#include "linemodel.h"
#include "linepair.h"
#include "pfstreams.h"
#include "platform.h"

using fuzzing::fail;

namespace {

// The release limits that bits 1 to 3 of the first byte choose from: the driver's, then small
// ones.
constexpr std::int16_t limits[8] = {linepair_release_limit, 0, 1, 2, 3, 4, 7, 11};
constexpr std::size_t streamblock = std::size_t{64} * 1024;

// Writes `bytes` to a new file of this process's own and returns its name. The caller removes
// the file as soon as it has opened it, so that no file is left behind however the run ends.
std::string writefile(const std::string& bytes) {
  const char* dir = std::getenv("TMPDIR");
  std::string name =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/linepair-fuzz-XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) fail("cannot make an input file " + name);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(name.c_str());
      fail("cannot write the input file " + name);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return name;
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
    file.assign(streamblock - before, (control & 0x20) != 0 ? '\r' : ' ');
  }
  if (from < size) file.append(reinterpret_cast<const char*>(data + from), size - from);

  pf::setfatal(fuzzing::throwfatal);
  gcinit(linepair_arena, limits[(control >> 1) & 7]);
  gcsetdebug((control & 1) != 0);
  const std::uint32_t cells = gcheldcells();
  std::string written;
  try {
    gcstring longlived;
    const std::string path = writefile(file);
    pf::textfile in(path.c_str());
    ::unlink(path.c_str());  // the stream holds the file open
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
  if (gcheldcells() != cells) fail("cells are left in use after the last string is gone");
  gcsetdebug(false);
  gcshutdown();
  pf::setfatal(nullptr);

  const std::string want = testing_support::pairsof(file);
  if (written != want)
    fail("the passes wrote other text: " + testing_support::firstdifference(written, want));
  return 0;
}
