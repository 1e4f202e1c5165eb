// sweep_test.cpp - every point where the driver's workload can run out of memory, one run each.
//
// Four sweeps, each run in a forked child with its standard output and error sent to files:
//
//   general-purpose heap  the driver on a fixed file with its k-th request refused, for every k
//                         from the arena to the last cell, and one past the last;
//   arena                 the same with its k-th gcalloc call refused;
//   every allocation      the program built with the counting malloc family of allocfault.cpp,
//                         on the same file, with the k-th allocation of the whole process
//                         refused, the C library's and libstdc++'s included, for every k from
//                         the first before main to one past the last;
//   arena capacity        the driver's pass loop on an arena of every even size from 10 bytes, the
//                         smallest that holds a block, to the driver's 5000, and on heaps of
//                         segments of every capacity from 16 bytes in steps of 8, and the largest.
//
// A child ends through pf::exit, as the program does, so its streams are flushed as they would be;
// in the sweep of every allocation it runs the program instead.
// Under the sanitizers the children inherit ASAN_OPTIONS and UBSAN_OPTIONS from CTest, so a
// sanitizer report in any run shows as status 97 or 98, which no expectation here accepts.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "linepair.h"
#include "pfstreams.h"
#include "pfswitch.h"
#include "platform.h"
#include "report.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Running the children.

struct childrun {
  std::string out;
  std::string err;
  std::string note;  // what the body left in its note, when it returned
  int status;        // as childstatus gives it
};

// Runs a body in many forked children, a few at a time, each with its standard output and error
// sent to files of its own in one directory.
//
// What a child costs is mostly its fork and its exit, and under the sanitizers both grow with
// the memory the test process has touched, so the results are checked as they come and none is
// kept, and the files are read without a stream buffer of their own.
class childrunner {
 public:
  // As many children at once as the machine has processors, and no more than a few.
  childrunner() {
    const long processors = std::clamp<long>(::sysconf(_SC_NPROCESSORS_ONLN), 1, 4);
    for (long s = 0; s < processors; ++s) {
      const std::string n = std::to_string(s);
      slots_.push_back({0, 0, dir_.at("out" + n), dir_.at("err" + n), dir_.at("note" + n)});
    }
  }

  // Runs `body(i, note)` for every i below n, each in a forked child that ends through pf::exit
  // with the status the body returns, and hands each run to `check(i, run)` in the order of i.
  // What the body puts in `note` comes back only when it returns: a run that ends in pf::fatal
  // leaves none. Once `check` returns false no more children start, and those running are
  // waited for.
  template <typename function, typename checker>
  void runeach(std::size_t n, function&& body, checker&& check) {
    std::map<std::size_t, childrun> done;  // runs ended but not yet checked, by index
    std::size_t next = 0;
    std::size_t checked = 0;
    std::size_t running = 0;
    bool goon = true;
    while ((goon && next < n) || running > 0) {
      for (slot& free : slots_) {
        if (free.pid != 0 || !goon || next == n) continue;
        start(free, next++, body);
        ++running;
      }
      int wstatus = 0;
      const pid_t pid = ::waitpid(-1, &wstatus, 0);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) throw std::runtime_error("waitpid: "s + std::strerror(errno));
      for (slot& s : slots_) {
        if (s.pid != pid) continue;
        done[s.run] = {readall(s.out), readall(s.err), readall(s.note), childstatus(wstatus)};
        s.pid = 0;
        --running;
      }
      for (auto at = done.begin(); goon && at != done.end() && at->first == checked;
           at = done.erase(at), ++checked)
        goon = check(at->first, at->second);
    }
  }

  const tempdir& dir() const { return dir_; }

 private:
  struct slot {
    pid_t pid;        // the child running in the slot, 0 when it is free
    std::size_t run;  // its index
    std::string out;
    std::string err;
    std::string note;
  };

  template <typename function>
  void start(slot& free, std::size_t run, function& body) {
    ::unlink(free.note.c_str());
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: "s + std::strerror(errno));
    if (pid == 0) {
      int status = 0;
      try {
        sendto(1, free.out);
        sendto(2, free.err);
        std::string note;
        status = body(run, note);
        const int file = ::open(free.note.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0 ||
            ::write(file, note.data(), note.size()) != static_cast<ssize_t>(note.size()))
          std::_Exit(126);
        ::close(file);
      } catch (...) {
        std::_Exit(125);
      }
      pf::exit(status);
    }
    free.pid = pid;
    free.run = run;
  }

  static void sendto(int fd, const std::string& path) {
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || ::dup2(file, fd) < 0) throw std::runtime_error("cannot redirect to " + path);
    ::close(file);
  }

  // The file's bytes; none when it is missing.
  static std::string readall(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      bytes.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return bytes;
  }

  tempdir dir_;
  std::vector<slot> slots_;
};

// ---------------------------------------------------------------------------------------------
// The workload and a model of the order in which the driver makes its blocks.

// Thirty lines as a file might hold them: lengths from 0 to 300, so that lines of 255 and 300
// characters are split at 254 and one of 254 is not; blank lines, some holding only blanks; and
// leading and trailing blanks and tabs.
std::string fixture() {
  const std::size_t lengths[] = {5,  0, 12, 300, 1,   0,  0, 33, 254, 255, 7,   80, 0, 2,  150,
                                 19, 0, 41, 3,   200, 60, 0, 9,  120, 27,  253, 4,  0, 66, 11};
  std::string text;
  std::size_t i = 0;
  for (const std::size_t length : lengths) {
    if (i % 4 == 1) text += " \t ";
    text += letters(length, i);
    if (i % 7 == 3) text += "  \t";
    text += "\n";
    ++i;
  }
  return text;
}

const char* const defaultname = " gcstring()";
const char* const assignname = " operator=gcstring&";
const char* const textname = " gcstring(const char *)";
const char* const joinname = " gcstring(const char*,const char*)";

// One block the driver makes: the operation that makes it, and how many lines of the report's
// body the driver has written by then.
struct making {
  const char* operation;
  std::size_t written;
};

// Every block the driver makes in `passes` passes, in order: the long-lived string, then in each
// pass the two strings read into, the two lines read, the marker and the separator, and the
// three joins. A pass writes its line only after all nine.
std::vector<making> makingorder(std::size_t passes) {
  std::vector<making> order = {{defaultname, 0}};
  for (std::size_t pass = 0; pass < passes; ++pass)
    for (const char* operation : {defaultname, defaultname, assignname, assignname, textname,
                                  textname, joinname, joinname, joinname})
      order.push_back({operation, pass});
  return order;
}

std::size_t linesin(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The first `lines` lines of `text`.
std::string firstlines(const std::string& text, std::size_t lines) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < lines; ++i) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

// Whether `out` is the correct output cut after a whole line, as a run that ends between passes
// leaves it.
bool wholelinesof(const std::string& out, const std::string& correct) {
  return correct.starts_with(out) && (out.empty() || out.back() == '\n');
}

// ---------------------------------------------------------------------------------------------
// The driver with one request refused.

// A fail switch of the memory the driver uses, with the count of what it is asked for.
struct failswitch {
  const char* what;
  const char* property;  // the name the full run's count is recorded under
  void (*failat)(std::uint64_t);
  std::uint64_t (*calls)();
  std::uint64_t before;  // calls before the first block's: the heap's arena
  std::string (*message)(const char* operation);  // standard error when the operation's is refused
};

// The driver on `path`, with `use`'s k-th call from the driver's start refused when k is not 0.
// Notes the calls the whole run made.
int driveron(const std::string& path, const failswitch& use, std::uint64_t k, std::string& note) {
  std::string program = "linepair";
  std::string name = path;
  char* argv[] = {program.data(), name.data(), nullptr};
  const std::uint64_t start = use.calls();
  use.failat(k);
  const int status = linepair_run(2, argv, pf::out(), pf::err(), pf::exit);
  note = std::to_string(use.calls() - start);
  return status;
}

// Why: every request the driver makes of either kind of memory can be refused, and each refusal
// must end the run with its own message and status 1, after the report's lines of the passes
// already done reached standard output, and never with a crash, a sanitizer report or a run
// that carries on. The calls are counted in a full run; the model of the making order gives
// each refusal's message and the lines written by then, and must account for every call.
TEST(memorysweep, EachRefusedRequestEndsTheRunCleanly) {
  const std::string input = fixture();
  const std::string body = pairsof(input);
  const std::vector<making> order = makingorder(linesin(body));
  const failswitch switches[] = {
      {"general-purpose heap requests", "heaprequests", pf::heapfailat, pf::heaprequests, 1,
       [](const char*) { return outofheaperror; }},
      {"gcalloc calls", "gcalloccalls", gcallocfailat, gcalloccalls, 0,
       [](const char* operation) { return outofspaceerror + operation; }},
  };
  childrunner children;
  const std::string path = children.dir().write("in.txt", input);
  for (const failswitch& use : switches) {
    SCOPED_TRACE(use.what);
    std::optional<childrun> full;
    children.runeach(
        1, [&](std::size_t, std::string& note) { return driveron(path, use, 0, note); },
        [&](std::size_t, const childrun& got) {
          full = got;
          return true;
        });
    ASSERT_TRUE(full.has_value());
    const report r = readreport(full->out);
    EXPECT_EQ(r.masked, framed(body));
    EXPECT_EQ(full->err, "");
    ASSERT_EQ(full->status, 0);
    expectcounts(r);
    const std::uint64_t n = std::stoull(full->note);
    ASSERT_EQ(n, use.before + order.size()) << "the model does not account for every call";

    // Run i refuses call k = i + 1; the last run refuses one past the last call.
    std::size_t checked = 0;
    children.runeach(
        n + 1, [&](std::size_t i, std::string& note) { return driveron(path, use, i + 1, note); },
        [&](std::size_t i, const childrun& got) {
          const std::uint64_t k = i + 1;
          SCOPED_TRACE("refusing call " + std::to_string(k) + " of " + std::to_string(n));
          ++checked;
          if (k == n + 1) {
            EXPECT_EQ(readreport(got.out).masked, framed(body));
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(got.status, 0);
            return true;
          }
          // The heap's first request is the arena, made before any block; each later one is
          // the cell of the block the same operation then makes.
          const bool arena = k <= use.before;
          const making& block = order[arena ? 0 : k - use.before - 1];
          EXPECT_EQ(got.err, use.message(block.operation));
          EXPECT_EQ(got.status, 1);
          EXPECT_EQ(readreport(got.out).masked, "F0\n" + firstlines(body, block.written));
          return !::testing::Test::HasFailure();  // one broken run is enough to show
        });
    ASSERT_EQ(checked, n + 1) << "the sweep stopped at the first broken run";
    std::cout << "[ sweep    ] " << use.what << ": " << n << " in a full run, " << checked
              << " runs checked\n";
    ::testing::Test::RecordProperty(use.property, std::to_string(n));
  }
}

// ---------------------------------------------------------------------------------------------
// Every allocation of the process.

#ifdef LINEPAIR_ALLOCFAULT_EXE
// What the counting malloc family writes at a run's exit; see allocfault.h.
struct allocreport {
  std::uint64_t calls;       // every allocating call of the process
  std::uint64_t beforemain;  // of them, the calls made before main started
  std::uint64_t refused;     // the call refused, 0 for none
};

// The report in `text`, which must be exactly the line the allocator writes.
std::optional<allocreport> readallocreport(const std::string& text) {
  unsigned long long calls = 0;
  unsigned long long beforemain = 0;
  unsigned long long refused = 0;
  if (std::sscanf(text.c_str(), "calls=%llu beforemain=%llu refused=%llu", &calls, &beforemain,
                  &refused) != 3)
    return std::nullopt;
  const std::string again = "calls=" + std::to_string(calls) +
                            " beforemain=" + std::to_string(beforemain) +
                            " refused=" + std::to_string(refused) + "\n";
  if (text != again) return std::nullopt;
  return allocreport{calls, beforemain, refused};
}
#endif

// Why: the out-of-heap error must be what every refused allocation of the process gives, the
// ones the C library and libstdc++ make for the program included, and never an abort, a signal
// or a std::bad_alloc. A full run counts the calls; each run then refuses one, and must have
// been refused it. A refusal before main (libstdc++'s emergency pool for exceptions) must leave
// the run complete, since the program throws nothing; one from main on must end the run with
// the heap message and status 1, after the first count and whole lines of the report reached
// standard output. One past the last call must leave the run as the full one.
TEST(allocationsweep, EveryAllocationOfTheProcessIsRefusedCleanly) {
#ifndef LINEPAIR_ALLOCFAULT_EXE
  GTEST_SKIP() << "the counting malloc family would replace the sanitizers' allocator, so it is "
                  "built only without them";
#else
  const std::string input = fixture();
  const std::string body = pairsof(input);
  const std::string complete = framed(body);
  childrunner children;
  const std::string path = children.dir().write("in.txt", input);
  const auto reportname = [](std::size_t i) { return "allocs" + std::to_string(i); };
  // Run i of a sweep refuses call `refuse(i)`; 0 refuses none.
  const auto runwith = [&](auto refuse) {
    return [&, refuse](std::size_t i, std::string&) {
      const std::string report = children.dir().at(reportname(i));
      std::string program = "linepair";
      std::string name = path;
      char* argv[] = {program.data(), name.data(), nullptr};
      if (::setenv("LINEPAIR_ALLOC_REPORT", report.c_str(), 1) != 0 ||
          ::setenv("LINEPAIR_REFUSE_ALLOC", std::to_string(refuse(i)).c_str(), 1) != 0)
        return 123;
      ::execv(LINEPAIR_ALLOCFAULT_EXE, argv);
      return 124;
    };
  };
  // The run's allocation report, read and removed.
  const auto takereport = [&](std::size_t i) {
    const std::string text = children.dir().read(reportname(i));
    ::unlink(children.dir().at(reportname(i)).c_str());
    return readallocreport(text);
  };

  std::optional<childrun> full;
  std::optional<allocreport> counted;
  children.runeach(1, runwith([](std::size_t) { return 0; }),
                   [&](std::size_t i, const childrun& got) {
                     full = got;
                     counted = takereport(i);
                     return true;
                   });
  ASSERT_TRUE(full.has_value());
  const report r = readreport(full->out);
  EXPECT_EQ(r.masked, complete);
  EXPECT_EQ(full->err, "");
  ASSERT_EQ(full->status, 0);
  expectcounts(r);
  ASSERT_TRUE(counted.has_value()) << "the full run left no allocation report";
  EXPECT_EQ(counted->refused, 0u);
  const std::uint64_t n = counted->calls;
  const std::uint64_t before = counted->beforemain;
  ASSERT_LE(before, n);
  // The arena, the cell pool's table and first chunk, and the text file's buffer at least.
  ASSERT_GE(n - before, 4u) << "the run made fewer allocations from main than it must";

  // Run i refuses call k = i + 1; the last run refuses one past the last call.
  std::size_t checked = 0;
  std::size_t lines = 0;  // the report's lines the previous refusal from main left
  children.runeach(
      n + 1, runwith([](std::size_t i) { return i + 1; }), [&](std::size_t i, const childrun& got) {
        const std::uint64_t k = i + 1;
        SCOPED_TRACE("refusing call " + std::to_string(k) + " of " + std::to_string(n) + ", " +
                     std::to_string(before) + " before main");
        ++checked;
        const std::optional<allocreport> allocs = takereport(i);
        const std::string masked = readreport(got.out).masked;
        EXPECT_TRUE(allocs.has_value()) << "no allocation report; status " << got.status;
        if (!allocs) return false;
        EXPECT_EQ(allocs->refused, k <= n ? k : 0) << "the run was not refused its call";
        if (k <= before || k == n + 1) {
          EXPECT_TRUE(masked == complete) << firstdifference(masked, complete);
          EXPECT_EQ(got.err, "");
          EXPECT_EQ(got.status, 0);
          if (k == n + 1) {
            EXPECT_EQ(allocs->calls, n) << "the run is not the full one";
          }
        } else {
          EXPECT_EQ(allocs->beforemain, before);
          EXPECT_EQ(got.err, outofheaperror);
          EXPECT_EQ(got.status, 1);
          // The first count's line, then whole lines of the passes, as many as a later refusal
          // of the same run leaves at least.
          EXPECT_TRUE(masked.starts_with("F0\n")) << masked;
          const std::string passes = masked.substr(std::min<std::size_t>(masked.size(), 3));
          EXPECT_TRUE(passes == firstlines(body, linesin(passes))) << firstdifference(passes, body);
          EXPECT_GE(linesin(passes), lines) << "an earlier refusal left more of the report";
          lines = linesin(passes);
        }
        return !::testing::Test::HasFailure();  // one broken run is enough to show
      });
  ASSERT_EQ(checked, n + 1) << "the sweep stopped at the first broken run";
  std::cout << "[ sweep    ] every allocation of a run: " << before << " before main, "
            << n - before << " from main, " << checked << " runs checked\n";
  ::testing::Test::RecordProperty("allocationsbeforemain", std::to_string(before));
  ::testing::Test::RecordProperty("allocationsfrommain", std::to_string(n - before));
#endif
}

// ---------------------------------------------------------------------------------------------
// The pass loop on arenas of every size.

// Why: whatever the arena's size, the driver's pass loop either writes exactly the correct
// output or ends with the arena message of one of the making operations after whole lines of
// it, and leaves a sound heap when it completes. gcalloc fails only when the live blocks leave
// no room, so the release limit, which decides only when dead blocks go, never changes what a
// run does, a run that completes on one arena completes on every larger one, and the least that
// completes is the peak of the live bytes.
TEST(capacitysweep, EveryArenaSizeCompletesOrRunsOutCleanly) {
  // The smallest arena holds one block: the empty text's 8-byte header, NUL, pad.
  constexpr std::uint16_t smallestarena = 10;
  constexpr std::uint16_t largestarena = linepair_arena;
  // The driver's release limit first: the runs with the other are held against its runs.
  constexpr std::int16_t limits[] = {linepair_release_limit, 3};
  constexpr std::size_t nlimits = std::size(limits);
  const auto capacityof = [](std::size_t run) {
    return static_cast<std::uint16_t>(smallestarena + 2 * (run / nlimits));
  };
  const auto limitof = [&](std::size_t run) { return limits[run % nlimits]; };
  const std::string input = fixture();
  const std::string correct = pairsof(input);
  const std::vector<std::string> failures = {
      outofspaceerror + defaultname, outofspaceerror + assignname, outofspaceerror + textname,
      outofspaceerror + joinname};
  const std::size_t nruns = ((largestarena - smallestarena) / 2 + 1) * nlimits;
  std::optional<std::uint16_t> firstcompleted;
  std::optional<childrun> driverslimit;  // the run on the same arena with the driver's limit
  std::size_t checked = 0;
  childrunner children;
  children.runeach(
      nruns,
      [&](std::size_t run, std::string& note) {
        gcinit(capacityof(run), limitof(run));
        {
          gcstring longlived;
          std::istringstream in(input);
          while (in.rdstate() == std::ios_base::goodbit) linepair_pass(in, longlived, pf::out());
          note = gccheck();
        }
        note += gccheck();
        return 0;
      },
      [&](std::size_t run, const childrun& got) {
        SCOPED_TRACE("an arena of " + std::to_string(capacityof(run)) + " bytes, release limit " +
                     std::to_string(limitof(run)));
        ++checked;
        if (got.status == 0) {
          EXPECT_TRUE(got.out == correct) << firstdifference(got.out, correct);
          EXPECT_EQ(got.err, "");
          EXPECT_EQ(got.note, "") << "the heap is not sound at the end";
        } else {
          EXPECT_EQ(got.status, 1);
          EXPECT_NE(std::find(failures.begin(), failures.end(), got.err), failures.end())
              << "standard error: " << got.err;
          EXPECT_TRUE(wholelinesof(got.out, correct)) << firstdifference(got.out, correct);
        }
        if (run % nlimits == 0) {
          driverslimit = got;
        } else {
          EXPECT_EQ(got.status, driverslimit->status) << "unlike with limit " << limits[0];
          EXPECT_EQ(got.err, driverslimit->err) << "unlike with limit " << limits[0];
          EXPECT_EQ(got.out, driverslimit->out) << "unlike with limit " << limits[0];
        }
        const bool completed = got.status == 0;
        if (completed && !firstcompleted) firstcompleted = capacityof(run);
        EXPECT_EQ(completed, firstcompleted.has_value())
            << "fails although an arena of " << *firstcompleted << " bytes sufficed";
        return !::testing::Test::HasFailure();  // one broken run is enough to show
      });
  ASSERT_EQ(checked, nruns) << "the sweep stopped at the first broken run";
  ASSERT_TRUE(firstcompleted.has_value()) << "no arena up to " << largestarena << " bytes sufficed";
  EXPECT_GT(*firstcompleted, smallestarena) << "no arena was too small";
  // An allocation compacts until its block fits or nothing dead is left, so it fails only when
  // the live bytes with the new block pass the capacity: the most bytes live at once in a run
  // on the largest arena is the least arena that completes.
  std::string peaklive;
  children.runeach(
      1,
      [&](std::size_t, std::string& note) {
        gcinit(largestarena, linepair_release_limit);
        {
          gcstring longlived;
          std::istringstream in(input);
          while (in.rdstate() == std::ios_base::goodbit) linepair_pass(in, longlived, pf::out());
        }
        note = std::to_string(gcstatistics().peak_live);
        return 0;
      },
      [&](std::size_t, const childrun& got) {
        EXPECT_EQ(got.status, 0) << got.err;
        peaklive = got.note;
        return true;
      });
  EXPECT_EQ(peaklive, std::to_string(*firstcompleted))
      << "the peak of live bytes is not the least arena that completes";
  std::cout << "[ sweep    ] arena capacities " << smallestarena << " to " << largestarena
            << " in steps of 2, release limits " << limits[0] << " and " << limits[1] << ": "
            << checked << " runs checked, the first to complete " << *firstcompleted << " bytes\n";
  ::testing::Test::RecordProperty("smallestarena", *firstcompleted);
}

// Why: on a heap of segments, however its segments are cut, the pass loop writes exactly the
// correct output and leaves a sound heap: from segments of 16 bytes, which hold one short line
// each and leave every longer text to a large block, to the largest, which holds the run in one.
// A heap of 64 KiB has room for every block the run keeps alive at once, so none runs out; the
// release limit decides only when dead blocks go.
TEST(capacitysweep, EverySegmentCapacityWritesTheCorrectOutput) {
  constexpr std::uint32_t heapbytes = 65536;
  std::vector<std::uint16_t> segcaps;
  for (std::uint16_t segcap = 16; segcap <= 1040; segcap += 8) segcaps.push_back(segcap);
  segcaps.push_back(65535);
  constexpr std::int16_t limits[] = {linepair_release_limit, 3};
  constexpr std::size_t nlimits = std::size(limits);
  const auto segcapof = [&](std::size_t run) { return segcaps[run / nlimits]; };
  const auto limitof = [&](std::size_t run) { return limits[run % nlimits]; };
  const std::string input = fixture();
  const std::string correct = pairsof(input);
  const std::size_t nruns = segcaps.size() * nlimits;
  std::size_t checked = 0;
  std::size_t withlarge = 0;
  childrunner children;
  children.runeach(
      nruns,
      [&](std::size_t run, std::string& note) {
        gcsetsegmentcapacity(segcapof(run));
        gcinit(heapbytes, limitof(run));
        gcsetsegmentcapacity(0);
        {
          gcstring longlived;
          std::istringstream in(input);
          bool large = false;
          while (in.rdstate() == std::ios_base::goodbit) {
            linepair_pass(in, longlived, pf::out());
            large = large || gcusage().large != 0;
          }
          note = gccheck();
          if (note.empty() && large) note = "large";
        }
        if (const std::string broken = gccheck(); !broken.empty()) note = broken;
        return 0;
      },
      [&](std::size_t run, const childrun& got) {
        SCOPED_TRACE("segments of " + std::to_string(segcapof(run)) + " bytes, release limit " +
                     std::to_string(limitof(run)));
        ++checked;
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_TRUE(got.out == correct) << firstdifference(got.out, correct);
        EXPECT_EQ(got.err, "");
        if (got.note == "large") {
          ++withlarge;
        } else {
          EXPECT_EQ(got.note, "") << "the heap is not sound at the end";
        }
        return !::testing::Test::HasFailure();  // one broken run is enough to show
      });
  ASSERT_EQ(checked, nruns) << "the sweep stopped at the first broken run";
  // The fixture's longest lines are 254 characters: segments below their blocks make them large.
  EXPECT_GT(withlarge, 0U) << "no run made a large block";
  EXPECT_LT(withlarge, nruns) << "every run made a large block";
  std::cout << "[ sweep    ] segment capacities 16 to 1040 in steps of 8 and 65535, release limits "
            << limits[0] << " and " << limits[1] << ": " << checked << " runs checked, "
            << withlarge << " with large blocks\n";
}

}  // namespace
