// keeplines_bench.cpp - the memory of many distinct lines kept alive in a std::vector<gcstring>,
// against a std::vector<std::string>.
//
//   keeplines_bench [--tiny] [--rounds N]
//   keeplines_bench --child peak|spread|newest gcstring|string [--tiny]
//
// The lines: 100,000 distinct lines, line i being i in decimal, a blank and 0 to 112 printable
// characters and blanks from a fixed seed (about 63 bytes a line, 6.3 MB of text). Each one is
// made in one std::string reused for the purpose and then copied into the vector's new string:
// for gcstring, gcstring(std::string_view) on a heap of gcinit(16 << 20, 12000); for
// std::string, a std::string, which keeps a line of up to 15 bytes inside itself. Both vectors
// are given room for every line first, so that the vector's own growth is not measured.
//
// Every measurement runs in a process of its own, the program started again with --child, so
// that each one's peak resident set is its own: ru_maxrss, as thread_bench --rss reads it, here
// from the rusage that wait4 returns for the ended child, whose counters are then final (a
// process's own getrusage may lag its last pages by a few dozen KiB). The parent holds nothing
// large when it starts one, so its own resident set, which the child's peak starts from, is no
// more than a child's before its first line.
//
// Peak: a child makes the 100,000 lines and prints how many it kept and the sum of their texts,
// read back from them. The parent runs both kinds --rounds times in turn (default 5), the first
// of a round alternating, checks that every child's sum is that of the generator's lines, and
// prints each kind's median, smallest and largest peak and the ratio of the medians. The target,
// gcstring's peak at most 1.3 times std::string's, is printed as met or not.
//
// Stages: a child prints its resident set now (/proc/self/statm), the live text bytes and, for
// gcstring, the heap's gcusage (segments held, bytes obtained, bytes of blocks in use and live)
//   start    before any line;
//   grow     with the 100,000 lines;
//   shrink   after all lines but 10,000 are destroyed: each tenth kept (spread), the kept ones
//            moved to the front and the vector resized, so they lie all over the memory the lines
//            took; or the newest tenth kept (newest), the oldest erased, as a window over a log;
//   regrow   after 90,000 new lines are added, 100,000 again;
// and the parent checks the lines it kept and reads its peak, once for each way and kind. The
// memory follows the live bytes when the shrink gives back at least half of the text bytes it
// frees, and the regrow takes no more than 10 % over the first growth's resident set; the parent
// prints whether each kind's does. Neither target makes the program fail.
//
// --tiny: 2,000 lines (and 1,800 new ones) and one round, so that CI keeps the program building
// and running; its figures are not judged.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "benchmain.h"
#include "benchmeasure.h"
#include "gcheap.h"
#include "gcstring.h"

namespace {

constexpr long long linescapacity = 16LL << 20;
constexpr int releaselimit = 12000;

// Line i of the sequence, written into `out`: i in decimal, a blank, then 0 to 112 characters
// from 0x21 to 0x7E with blanks among them.
class linemaker {
 public:
  void line(std::uint64_t i, std::string& out) {
    out = std::to_string(i);
    out += ' ';
    const std::uint32_t length = next() % 113;
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint32_t r = next() % 100;
      out += r < 12 ? ' ' : static_cast<char>(0x21 + r % 94);
    }
  }

 private:
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state_ >> 33);
  }
  std::uint64_t state_ = 0x6b6565706c696e65;  // "keepline"
};

struct sizes {
  std::uint64_t lines;
  std::uint64_t more;  // the lines the regrow stage adds
};

sizes sizesfor(bool tiny) { return tiny ? sizes{2000, 1800} : sizes{100000, 90000}; }

// The sum of the first `lines` lines, worked out without keeping them.
std::uint64_t expectedsum(std::uint64_t lines) {
  linemaker maker;
  textsum sum;
  std::string line;
  for (std::uint64_t i = 0; i < lines; ++i) {
    maker.line(i, line);
    sum.add(line);
  }
  return sum.value();
}

// The strings a child keeps, and how their text bytes are counted.
template <class S>
struct keeper {
  std::vector<S> kept;
  linemaker maker;
  std::uint64_t made = 0;
  std::string line;

  void add(std::uint64_t n) {
    for (std::uint64_t k = 0; k < n; ++k) {
      maker.line(made++, line);
      kept.emplace_back(line);
    }
  }
  // Destroys every string but each tenth (spread) or but the newest tenth.
  void thin(bool spread) {
    if (!spread) {
      const std::size_t drop = kept.size() - kept.size() / 10;
      kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
      return;
    }
    std::size_t w = 0;
    for (std::size_t i = 0; i < kept.size(); i += 10, ++w)
      if (w != i) kept[w] = std::move(kept[i]);
    kept.resize(w);
  }
  [[nodiscard]] std::uint64_t livebytes() const {
    std::uint64_t bytes = 0;
    for (const S& s : kept) bytes += s.size();
    return bytes;
  }
  [[nodiscard]] std::uint64_t sum() const {
    textsum total;
    for (const S& s : kept) total.add(std::string_view(s.data(), s.size()));
    return total.value();
  }
};

// A stage's line: its name, the live text bytes, the resident set and, for gcstring, the
// segments the heap holds, the bytes it has obtained for them, and the bytes of its blocks in
// use and live.
void stage(const char* name, std::uint64_t live, bool gc) {
  const gcheapusage usage = gc ? gcusage() : gcheapusage{};
  std::printf("stage %s %" PRIu64 " %ld %" PRIu32 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", name,
              live, residentkib(), usage.segments, usage.obtained, usage.used, usage.live);
}

// What a child does: make the lines and report them, or the stages with one way of shrinking.
enum class childmode { peak, spread, newest };

template <class S>
int childrun(childmode mode, sizes n) {
  constexpr bool gc = std::is_same_v<S, gcstring>;
  keeper<S> k;
  k.kept.reserve(n.lines);
  if (mode == childmode::peak) {
    k.add(n.lines);
    std::printf("kept %" PRIu64 " %016" PRIx64 "\n", static_cast<std::uint64_t>(k.kept.size()),
                k.sum());
    return 0;
  }
  stage("start", 0, gc);
  k.add(n.lines);
  stage("grow", k.livebytes(), gc);
  k.thin(mode == childmode::spread);
  stage("shrink", k.livebytes(), gc);
  k.add(n.more);
  stage("regrow", k.livebytes(), gc);
  std::printf("kept %" PRIu64 " %016" PRIx64 "\n", static_cast<std::uint64_t>(k.kept.size()),
              k.sum());
  return 0;
}

int child(childmode mode, bool gc, bool tiny) {
  const sizes n = sizesfor(tiny);
  if (!gc) return childrun<std::string>(mode, n);
  gcinit(linescapacity, releaselimit);
  const int status = childrun<gcstring>(mode, n);
  require(gccheck().empty(), "the heap is not sound after the lines");
  return status;
}

// What a child printed.
struct report {
  std::uint64_t lines = 0;
  std::uint64_t sum = 0;
  long peak = -1;
  struct row {
    std::string name;
    std::uint64_t live;
    long rss;
    std::uint32_t segments;
    std::uint64_t obtained;
    std::uint64_t used;
    std::uint64_t heaplive;
  };
  std::vector<row> stages;
};

// Starts this program again with --child `mode` `kind`, reads what it prints and waits for it.
report spawnchild(const char* mode, const char* kind, bool tiny) {
  int pipefd[2];
  require(pipe(pipefd) == 0, "pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  posix_spawn_file_actions_addclose(&actions, pipefd[1]);
  char self[] = "/proc/self/exe";
  std::string args[] = {"keeplines_bench", "--child", mode, kind, "--tiny"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  if (!tiny) argv.pop_back();
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  require(spawned == 0, "cannot start the program again");

  std::string out;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(pipefd[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(got));
  close(pipefd[0]);
  int status = 0;
  rusage usage{};
  require(wait4(pid, &status, 0, &usage) == pid, "wait4 failed");
  require(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a child failed");

  report r;
  std::size_t from = 0;
  while (from < out.size()) {
    std::size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(from, end - from);
    from = end + 1;
    char name[16];
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    long c = 0;
    std::uint32_t d = 0;
    std::uint64_t e = 0;
    std::uint64_t f = 0;
    if (std::sscanf(line.c_str(), "kept %" SCNu64 " %" SCNx64, &a, &b) == 2) {
      r.lines = a;
      r.sum = b;
    } else if (std::sscanf(line.c_str(),
                           "stage %15s %" SCNu64 " %ld %" SCNu32 " %" SCNu64 " %" SCNu64
                           " %" SCNu64,
                           name, &a, &c, &d, &b, &e, &f) == 7) {
      r.stages.push_back({name, a, c, d, b, e, f});
    } else {
      require(false, "a child printed a line it should not");
    }
  }
  r.peak = usage.ru_maxrss;
  return r;
}

void checkreport(const report& r, std::uint64_t lines, std::uint64_t sum) {
  require(r.lines == lines, "a child kept a wrong number of lines");
  require(r.sum == sum, "a child's lines are not the generator's");
}

const char* const kinds[2] = {"gcstring", "string"};

int run(bool tiny, int rounds) {
  const sizes n = sizesfor(tiny);
  const std::uint64_t sum = expectedsum(n.lines);
  std::vector<double> peaks[2];
  for (int r = 0; r < rounds; ++r)
    for (int k = 0; k < 2; ++k) {
      const int kind = (r + k) % 2;
      const report got = spawnchild("peak", kinds[kind], tiny);
      checkreport(got, n.lines, sum);
      peaks[kind].push_back(static_cast<double>(got.peak));
    }

  std::printf(
      "# Distinct lines kept alive: std::vector<gcstring> against std::vector<std::string>\n\n");
  std::printf("lines: %" PRIu64
              "; each kind in a process of its own, %d times (the median); "
              "gcstring on gcinit(%lld MiB, %d)\n\n",
              n.lines, rounds, linescapacity >> 20, releaselimit);
  std::printf(
      "| kept in | peak resident set, median KiB | min KiB | max KiB |\n|---|---|---|---|\n");
  for (int k = 0; k < 2; ++k)
    std::printf("| std::vector<%s%s> | %.0f | %.0f | %.0f |\n", k == 0 ? "" : "std::", kinds[k],
                median(peaks[k]), *std::min_element(peaks[k].begin(), peaks[k].end()),
                *std::max_element(peaks[k].begin(), peaks[k].end()));
  const double ratio = median(peaks[0]) / median(peaks[1]);
  std::printf("\nratio gcstring / std::string: %.2f\n", ratio);
  if (tiny)
    std::printf("target: not judged on a tiny run\n");
  else
    std::printf("target: gcstring's peak at most 1.3 times std::string's: %.2f, %s\n", ratio,
                ratio <= 1.3 ? "met" : "not met");

  std::printf(
      "\n## Grow, shrink to a tenth, grow again: resident set (KiB) and live text bytes\n\n");
  std::printf(
      "| kept in | shrink keeps | start | grow | shrink | regrow | peak | memory follows the live "
      "bytes |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  std::vector<std::string> heaprows;
  for (const bool spread : {true, false})
    for (int k = 0; k < 2; ++k) {
      const report got = spawnchild(spread ? "spread" : "newest", kinds[k], tiny);
      require(got.stages.size() == 4, "a child printed not four stages");
      require(got.lines == n.lines / 10 + n.more, "a child kept a wrong number of lines");
      // The lines kept: each tenth of the first ones, or their newest tenth, then the new ones.
      textsum expected;
      {
        linemaker maker;
        std::string line;
        for (std::uint64_t i = 0; i < n.lines + n.more; ++i) {
          maker.line(i, line);
          const bool kept = spread ? i % 10 == 0 : i >= n.lines - n.lines / 10;
          if (i >= n.lines || kept) expected.add(line);
        }
      }
      require(got.sum == expected.value(), "a child's lines are not the generator's");
      const auto& st = got.stages;
      const char* const keeps = spread ? "each tenth" : "the newest tenth";
      std::printf("| std::vector<%s%s> | %s |", k == 0 ? "" : "std::", kinds[k], keeps);
      for (const report::row& row : st)
        std::printf(" %ld (%.1f MB) |", row.rss, static_cast<double>(row.live) / 1e6);
      const double freedkib = static_cast<double>(st[1].live - st[2].live) / 1024;
      const bool gives = static_cast<double>(st[1].rss - st[2].rss) >= freedkib / 2;
      const bool flat = static_cast<double>(st[3].rss) <= 1.1 * static_cast<double>(st[1].rss);
      std::printf(" %ld | %s: shrink gave back %ld KiB of %.0f freed, regrow %.2f of grow |\n",
                  got.peak, gives && flat ? "yes" : "no", st[1].rss - st[2].rss, freedkib,
                  static_cast<double>(st[3].rss) / static_cast<double>(st[1].rss));
      if (k == 0) {
        std::string row = std::string("| ") + keeps + " |";
        char cell[64];
        for (const report::row& stagerow : st) {
          std::snprintf(cell, sizeof cell, " %" PRIu32 "; %" PRIu64 "; %" PRIu64 "; %" PRIu64 " |",
                        stagerow.segments, stagerow.obtained / 1024, stagerow.used / 1024,
                        stagerow.heaplive / 1024);
          row += cell;
        }
        heaprows.push_back(row);
      }
    }
  std::printf(
      "\n## The gcstring heap at each stage (gcusage): segments held; KiB obtained; KiB of "
      "blocks in use; KiB of live blocks\n\n");
  std::printf("| shrink keeps | start | grow | shrink | regrow |\n|---|---|---|---|---|\n");
  for (const std::string& row : heaprows) std::printf("%s\n", row.c_str());
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: keeplines_bench [--tiny] [--rounds N]\n"
               "       keeplines_bench --child peak|spread|newest gcstring|string [--tiny]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--child") == 0) {
    const bool gc = std::strcmp(argv[3], "gcstring") == 0;
    const char* const modes[] = {"peak", "spread", "newest"};
    int mode = 0;
    while (mode < 3 && std::strcmp(argv[2], modes[mode]) != 0) ++mode;
    if (mode == 3 || (!gc && std::strcmp(argv[3], "string") != 0) ||
        (argc == 5 && std::strcmp(argv[4], "--tiny") != 0) || argc > 5)
      return usage();
    return child(static_cast<childmode>(mode), gc, argc == 5);
  }
  bool tiny = false;
  std::uint64_t rounds = 0;
  if (!tinyandrounds(argc, argv, 5, tiny, rounds)) return usage();
  return run(tiny, static_cast<int>(rounds));
}
