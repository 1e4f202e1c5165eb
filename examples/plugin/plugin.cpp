// plugin - a module that a program loads with dlopen, with the gcstring library linked into it.
//
//   int plugin_run(const char* path, char* out, size_t outsize)
//
// reads the lines of the file `path` into strings of the calling thread's heap and joins them,
// each followed by ";". A thread of its own then takes the joined text's bytes into a heap of
// that thread's, joins its fields backwards there and hands the result back as bytes. The report
// written to `out` (at most outsize - 1 bytes and a NUL, as snprintf writes) names both texts
// and what each heap did, and whether the calling thread's heap stood still while the other
// thread worked: its counts the same and its text where it was. plugin_run returns the report's
// length, which is outsize or more when it was cut short, or -1 when the file cannot be opened.
// It may be called on any number of threads at once, and again on a thread whose last call has
// returned.
#include <gcstring/gcstring.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <istream>
#include <string>
#include <string_view>
#include <thread>

namespace {

// Every text of a run lives in its thread's arena, which compacts when a new block does not fit
// and when more than 10 strings have ended since the last compaction.
constexpr std::int16_t release_limit = 10;

std::string counts(const gcstats& stats) {
  return std::to_string(stats.blocks_made) + " blocks made, " +
         std::to_string(stats.alloc_compactions + stats.release_compactions) +
         " compactions, peak use " + std::to_string(stats.peak_used) + " of " +
         std::to_string(gcstate().capacity) + " bytes";
}

// The fields of `text`, each ended by ";", joined in the other order, made in a heap of the
// calling thread's own; with that heap's counts in `heap`.
std::string backwards(std::string_view text, std::string& heap) {
  gcinit(300, release_limit);
  gcsetdebug(true);
  std::string result;
  {
    const gcstring all(text);
    const gcstring semicolon = ";";
    gcstring joined = "";
    std::size_t from = 0;
    for (std::size_t end = all.find(';'); end != gcstring::npos; end = all.find(';', from)) {
      const gcstring field = all.substr(from, end - from);
      joined = field + semicolon + joined;
      from = end + 1;
    }
    result = joined.str();
  }
  heap = counts(gcstatistics()) + ", " + std::to_string(gcheldcells()) + " strings left";
  return result;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int plugin_run(const char* path, char* out,
                                                                 std::size_t outsize) {
  gcinit(200, release_limit);
  gcsetdebug(true);
  std::string report;
  {
    pf::textfile in(path);
    if (!in) return -1;
    const gcstring semicolon = ";";
    gcstring line;
    gcstring all = "";
    int count = 0;
    in >> std::ws;
    while (in.good()) {
      in >> line;
      ++count;
      all = all + line + semicolon;
    }

    // The other thread reads the joined text's bytes while this one keeps the string alive and
    // does nothing with its heap; it gives back bytes, never a string of its own heap.
    const gcstats before = gcstatistics();
    const char* const where = all.data();
    std::string theirs;
    std::string theirheap;
    std::thread other([&] { theirs = backwards(all.view(), theirheap); });
    other.join();
    const gcstats after = gcstatistics();
    const bool still = where == all.data() && before.blocks_made == after.blocks_made &&
                       before.dead_removed == after.dead_removed &&
                       before.bytes_moved == after.bytes_moved;

    const gcstring back(theirs);
    report = "lines: " + std::to_string(count) + "\njoined here: " + all.str() +
             "\njoined backwards on a thread of its own: " + back.str() +
             "\nthat thread's heap: " + theirheap;
    report += "\nthis thread's heap, while the other worked: ";
    report += still ? "untouched" : "changed";
  }
  report += "\nthis thread's heap: " + counts(gcstatistics()) + ", " +
            std::to_string(gcheldcells()) + " strings left\n";

  if (outsize != 0) {
    const std::size_t n = std::min(report.size(), outsize - 1);
    std::memcpy(out, report.data(), n);
    out[n] = '\0';
  }
  return static_cast<int>(report.size());
}
