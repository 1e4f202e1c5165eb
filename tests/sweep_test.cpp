// sweep_test.cpp - every point where the driver's workload can run out of memory, one run each.
//
// Three sweeps, each run in a forked child with its standard output and error sent to files:
//
//   general-purpose heap  the driver on a fixed file with its k-th request refused, for every k
//                         from the arena to the last cell, and one past the last;
//   arena                 the same with its k-th gcalloc call refused;
//   arena capacity        the driver's pass loop on an arena of every even size from 10 bytes, the
//                         smallest that holds a block, to the driver's 5000.
//
// A child ends through pfexit, as the program does, so its streams are flushed as they would be.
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
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/linepair.h"
#include "report.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Running one child.

struct childrun {
  std::string out;
  std::string err;
  std::string note;  // what the body left in its note, when it returned
  int status;        // the exit status, or 1000 + the signal that ended the child
};

// Runs bodies in forked children, one at a time, with the files of all of them in one directory.
class childrunner {
 public:
  // Runs `body(note)` in a forked child with standard output and error sent to files, then ends
  // the child through pfexit with the status the body returns. What the body puts in `note`
  // comes back only when it returns: a run that ends in pffatal leaves none.
  template <typename function>
  childrun run(function&& body) {
    std::filesystem::remove(dir_.at("note"));
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork: "s + std::strerror(errno));
    if (pid == 0) {
      int status = 0;
      try {
        sendto(1, "out");
        sendto(2, "err");
        std::string note;
        status = body(note);
        dir_.write("note", note);
      } catch (...) {
        std::_Exit(125);
      }
      pfexit(status);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0)
      if (errno != EINTR) throw std::runtime_error("waitpid: "s + std::strerror(errno));
    return {dir_.read("out"), dir_.read("err"), dir_.read("note"),
            WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus)};
  }

  const tempdir& dir() const { return dir_; }

 private:
  void sendto(int fd, const std::string& name) const {
    const int file = ::open(dir_.at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (file < 0 || ::dup2(file, fd) < 0) throw std::runtime_error("cannot redirect " + name);
    ::close(file);
  }

  tempdir dir_;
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

const std::string kOutOfHeap = "Error:  Out of heap space\n";
const std::string kOutOfSpace = "Error:  Out of gcobject space";
const char* const kDefault = " gcstring()";
const char* const kAssign = " operator=gcstring&";
const char* const kText = " gcstring(const char *)";
const char* const kJoin = " gcstring(const char*,const char*)";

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
  std::vector<making> order = {{kDefault, 0}};
  for (std::size_t pass = 0; pass < passes; ++pass)
    for (const char* operation :
         {kDefault, kDefault, kAssign, kAssign, kText, kText, kJoin, kJoin, kJoin})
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
  const int status = linepair_main(2, argv);
  note = std::to_string(use.calls() - start);
  return status;
}

// Why: every request the driver makes of either kind of memory can be refused, and each refusal
// must end the run with its own message and status 1, after the report's lines of the passes
// already done reached standard output, and never with a crash, a hang, a sanitizer report or a
// run that carries on. The calls are counted in a full run; the model of the making order gives
// each refusal's message and the lines written by then, and must account for every call.
TEST(memorysweep, EachRefusedRequestEndsTheRunCleanly) {
  const std::string input = fixture();
  const std::string body = pairsof(input);
  const std::vector<making> order = makingorder(linesin(body));
  const failswitch switches[] = {
      {"general-purpose heap requests", "heaprequests", pfheapfailat, pfheaprequests, 1,
       [](const char*) { return kOutOfHeap; }},
      {"gcalloc calls", "gcalloccalls", gcallocfailat, gcalloccalls, 0,
       [](const char* operation) { return kOutOfSpace + operation; }},
  };
  childrunner children;
  const std::string path = children.dir().write("in.txt", input);
  for (const failswitch& use : switches) {
    SCOPED_TRACE(use.what);
    const childrun full =
        children.run([&](std::string& note) { return driveron(path, use, 0, note); });
    const report r = readreport(full.out);
    EXPECT_EQ(r.masked, framed(body));
    EXPECT_EQ(full.err, "");
    ASSERT_EQ(full.status, 0);
    expectcounts(r);
    const std::uint64_t n = std::stoull(full.note);
    ASSERT_EQ(n, use.before + order.size()) << "the model does not account for every call";

    std::uint64_t checked = 0;
    for (std::uint64_t k = 1; k <= n + 1; ++k) {
      SCOPED_TRACE("refusing call " + std::to_string(k) + " of " + std::to_string(n));
      const childrun got =
          children.run([&](std::string& note) { return driveron(path, use, k, note); });
      ++checked;
      if (k == n + 1) {
        EXPECT_EQ(readreport(got.out).masked, framed(body));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
        continue;
      }
      // The heap's first request is the arena, made before any block; each later one is the
      // cell of the block the same operation then makes.
      const bool arena = k <= use.before;
      const making& block = order[arena ? 0 : k - use.before - 1];
      EXPECT_EQ(got.err, use.message(block.operation));
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(readreport(got.out).masked, "F0\n" + firstlines(body, block.written));
      if (::testing::Test::HasFailure()) break;  // one broken run is enough to show
    }
    std::cout << "[ sweep    ] " << use.what << ": " << n << " in a full run, " << checked
              << " runs checked\n";
    ::testing::Test::RecordProperty(use.property, std::to_string(n));
  }
}

// ---------------------------------------------------------------------------------------------
// The pass loop on arenas of every size.

// Why: whatever the arena's size, the driver's pass loop either writes exactly the correct
// output or ends with the arena message of one of the making operations after whole lines of
// it, and leaves a sound heap when it completes. gcalloc fails only when the live blocks leave
// no room, so the release limit, which decides only when dead blocks go, never changes what a
// run does, and a run that completes on one arena completes on every larger one.
TEST(capacitysweep, EveryArenaSizeCompletesOrRunsOutCleanly) {
  constexpr std::uint16_t kSmallest = 10;  // one block: the empty text's 8-byte header, NUL, pad
  constexpr std::uint16_t kLargest = 5000;
  constexpr std::int16_t kLimits[] = {12000, 3};
  const std::string input = fixture();
  const std::string correct = pairsof(input);
  const std::vector<std::string> failures = {kOutOfSpace + kDefault, kOutOfSpace + kAssign,
                                             kOutOfSpace + kText, kOutOfSpace + kJoin};
  childrunner children;
  std::optional<std::uint16_t> firstcompleted;
  std::uint64_t checked = 0;
  for (std::uint32_t capacity = kSmallest; capacity <= kLargest; capacity += 2) {
    SCOPED_TRACE("an arena of " + std::to_string(capacity) + " bytes");
    std::optional<childrun> first;
    for (const std::int16_t limit : kLimits) {
      SCOPED_TRACE("release limit " + std::to_string(limit));
      const childrun got = children.run([&](std::string& note) {
        gcinit(static_cast<std::uint16_t>(capacity), limit);
        {
          gcstring longlived;
          std::istringstream in(input);
          while (in.rdstate() == std::ios_base::goodbit) linepair_pass(in, longlived, pfout());
          note = gccheck();
        }
        note += gccheck();
        return 0;
      });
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
      if (first) {
        EXPECT_EQ(got.status, first->status);
        EXPECT_EQ(got.err, first->err);
        EXPECT_EQ(got.out, first->out);
      } else {
        first = got;
      }
    }
    const bool completed = first->status == 0;
    if (completed && !firstcompleted) firstcompleted = static_cast<std::uint16_t>(capacity);
    EXPECT_EQ(completed, firstcompleted.has_value())
        << "fails although an arena of " << *firstcompleted << " bytes sufficed";
    if (::testing::Test::HasFailure()) break;  // one broken arena is enough to show
  }
  ASSERT_TRUE(firstcompleted.has_value()) << "no arena up to " << kLargest << " bytes sufficed";
  EXPECT_GT(*firstcompleted, kSmallest) << "no arena was too small";
  std::cout << "[ sweep    ] arena capacities " << kSmallest << " to " << kLargest
            << " in steps of 2: " << checked << " runs checked, the first to complete "
            << *firstcompleted << " bytes\n";
  ::testing::Test::RecordProperty("smallestarena", *firstcompleted);
}

}  // namespace
