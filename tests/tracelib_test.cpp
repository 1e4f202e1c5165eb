// tracelib_test.cpp - the trace library, from a program's side and from gctrace's.
//
// The round trip runs the driver's workload in this process, recorded by the library, and
// compares what `gctrace --replay` makes of the record with what gctrace's own run of the same
// workload prints and draws: the same bytes, table and picture. The traced program (examples/
// traced) is run as a child under each environment a user gives it. Records that gctrace must
// refuse are made from a good one by changing one thing each.
//
// Under the sanitizers the children inherit ASAN_OPTIONS and UBSAN_OPTIONS from CTest, so a
// sanitizer report shows here as an unexpected exit status.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "gcstringtrace.h"
#include "gcswitch.h"
#include "testing.h"
#include "tracefile.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

// GCSTRING_TRACE as a test sets it for the children it runs, put back as it was afterwards.
class traceenv {
 public:
  explicit traceenv(const std::optional<std::string>& value) {
    if (const char* was = std::getenv(name)) was_ = was;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~traceenv() {
    if (was_)
      ::setenv(name, was_->c_str(), 1);
    else
      ::unsetenv(name);
  }
  traceenv(const traceenv&) = delete;
  traceenv& operator=(const traceenv&) = delete;

 private:
  static constexpr const char* name = "GCSTRING_TRACE";
  std::optional<std::string> was_;
};

outcome gctrace(const tempdir& dir, const std::vector<std::string>& args) {
  return runin(dir, GCTRACE_EXE, args);
}

// Takes every byte and keeps none, as gctrace's sink does.
class discardbuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

class tracelib : public heaptest {};

// Why: a record the library keeps of a run is, read back by gctrace, the very run gctrace itself
// makes of that workload: the table and the picture come out byte for byte the same, with one
// call per bucket, with the series merged hundreds of times, and with both causes of compaction
// or none. And the record stays small however long the run.
TEST_F(tracelib, AReplayedRecordGivesGctracesOwnTableAndPicture) {
  const std::string almanac = readfile(std::string(LINEPAIR_SOURCE_DIR) + "/examples/almanac.txt");
  std::string almanacs;
  for (int i = 0; i < 20; ++i) almanacs += almanac;
  const struct {
    const char* name;
    std::uint16_t arena;
    std::int16_t limit;
    std::string text;
  } rows[] = {
      {"the fixture in a small arena", 120, 3, "ab\ncd\nefg\nh\n"},
      {"the fixture with the driver's heap", linepair_arena, linepair_release_limit,
       "ab\ncd\nefg\nh\n"},
      {"20 almanacs", 1000, 20, almanacs},
      {"a long run", 2000, 40, manylines(1'000'000, 54321)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tempdir dir;
    dir.write("in.txt", row.text);
    const std::string limit = std::to_string(row.limit);
    const std::string arena = std::to_string(row.arena);

    reset(row.arena, row.limit);
    std::string title = "gctrace in.txt: arena ";
    title += arena;
    title += " bytes, release limit ";
    title += limit;
    ASSERT_TRUE(gctracebegin(dir.at("run.record").c_str(), title.c_str()));
    {
      pf::textfile in(dir.at("in.txt").c_str());
      discardbuf sink;
      std::ostream nowhere(&sink);
      gcstring longlived;
      while (in.rdstate() == std::ios_base::goodbit) {
        gctracemark();
        linepair_pass(in, longlived, nowhere);
      }
      ASSERT_TRUE(gctraceend());
    }
    EXPECT_FALSE(gctraceend()) << "a second end found a record under way";

    const outcome own = gctrace(dir, {"-a", arena, "-l", limit, "--svg", "own.svg", "in.txt"});
    ASSERT_EQ(own.status, 0) << own.err;
    const outcome replayed = gctrace(dir, {"--replay", "run.record", "--svg", "replayed.svg"});
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(replayed.err, "");
    EXPECT_EQ(replayed.out, own.out);
    EXPECT_TRUE(dir.read("replayed.svg") == dir.read("own.svg")) << "the pictures differ";
    EXPECT_LT(dir.read("run.record").size(), 64u * 1024) << "the record is not bounded";
  }
}

// Why: the title is kept whatever its bytes (a newline, a backslash, bytes that are not ASCII)
// and comes out as the picture escapes any title; a record with no call at all is still drawn.
TEST_F(tracelib, ATitleOfAnyBytesAndARunWithNoCall) {
  tempdir dir;
  ASSERT_TRUE(gctracebegin(dir.at("run.record").c_str(), "a\\b\nc\xC3\xA9 & <d>"));
  ASSERT_TRUE(gctraceend());
  const outcome got = gctrace(dir, {"--replay", "run.record", "--svg", "out.svg"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(figure(got.out, "blocks made"), "0");
  EXPECT_EQ(figure(got.out, "arena size (bytes)"), std::to_string(linepair_arena));
  EXPECT_EQ(xmlproblems(dir, "out.svg"), "");
  EXPECT_NE(dir.read("out.svg").find("<title>a\\b?c?? &amp; &lt;d&gt;</title>"), std::string::npos);
}

// Why: a begin that cannot start the record says so and returns false, and changes nothing: a
// second begin while one is under way, and an empty GCSTRING_TRACE, start nothing.
TEST_F(tracelib, ABeginThatCannotRecordReturnsFalse) {
  tempdir dir;
  {
    const traceenv env(""s);
    EXPECT_FALSE(gctracebegin());
  }
  {
    const traceenv env(std::nullopt);
    EXPECT_FALSE(gctracebegin(nullptr, "a title"));
  }
  EXPECT_FALSE(gctracebegin(dir.at("nodir/run.record").c_str()));
  ASSERT_TRUE(gctracebegin(dir.at("first.record").c_str()));
  EXPECT_FALSE(gctracebegin(dir.at("second.record").c_str()));
  EXPECT_TRUE(gctraceend());
  EXPECT_TRUE(std::filesystem::exists(dir.at("first.record")));
  EXPECT_FALSE(std::filesystem::exists(dir.at("second.record")));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A heap of segments of `segmentcapacity` bytes, `capacity` in all, for one test, with the
// segment capacity back at its default for every heap after it.
void segmentedheap(std::uint16_t segmentcapacity, std::uint64_t capacity, std::int16_t limit) {
  gcshutdown();
  gcsetsegmentcapacity(segmentcapacity);
  gcinit(capacity, limit);
  gcsetsegmentcapacity(0);
  gcsetdebug(heaptest::indebugmode());
}

// Why: a program whose heap is a heap of segments is recorded as a whole. Its table gives the
// program's own gcstatistics() and gcusage() at the end, the series follows the heap's bytes in
// use (its last figure is gcusage's `used`, its most live bytes the peak), the map holds the
// fullest segments as a walk of the heap finds them, the record reads back to the same bytes,
// and the picture is well-formed with a row for each segment of the map.
TEST_F(tracelib, AHeapOfSegmentsIsRecordedAsAWhole) {
  const struct {
    const char* name;
    std::uint16_t segmentcapacity;
    std::uint64_t capacity;
    std::size_t strings;     // made, a third of them let go of as the run goes
    std::size_t largeevery;  // one string in so many is too long for a segment
  } rows[] = {
      {"300-byte segments, fewer than a map's rows", 300, 100000, 300, 40},
      {"300-byte segments, more than a map's rows", 300, 200000, 1500, 60},
      {"16,384 segments of one block each", 16, std::uint64_t{16} * 16500, 16384, 0},
      {"8 MiB in segments of 65,535 bytes", 0, 8 << 20, 120000, 5000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tempdir dir;
    segmentedheap(row.segmentcapacity, row.capacity, 12);
    ASSERT_TRUE(gctracebegin(dir.at("run.record").c_str(), "segments"));
    {
      std::vector<gcstring> kept;
      for (std::size_t i = 0; i < row.strings; ++i) {
        if (i % 100 == 0) gctracemark();
        std::size_t length = row.segmentcapacity == 16 ? 1 : 5 + i * 7 % 90;
        if (row.largeevery != 0 && i % row.largeevery == 7)
          length = row.segmentcapacity == 0 ? 70000 : row.segmentcapacity + 50;
        kept.emplace_back(std::string(length, static_cast<char>('a' + i % 26)));
        if (row.segmentcapacity != 16 && i % 3 == 2) {
          kept[i * 5 % kept.size()] = kept.back();
          kept.pop_back();
        }
        if (i == row.strings / 2) gccompact();
      }
      // The fullest moment is the end, when the walk below sees what the record's map holds.
      std::map<std::uint32_t, std::uint64_t> used;
      for (const gcblockinfo& b : gcwalk(0))
        if (b.segment != gclargesegment) used[b.segment] += b.size;
      const gcstats stats = gcstatistics();
      const gcheapusage usage = gcusage();
      ASSERT_TRUE(gctraceend());
      kept.clear();

      const std::string record = dir.read("run.record");
      EXPECT_LT(record.size(), 64u * 1024) << "the record is not bounded";
      const outcome got = gctrace(dir, {"--replay", "run.record", "--svg", "run.svg"});
      ASSERT_EQ(got.status, 0) << got.err;
      const std::string& t = got.out;
      EXPECT_EQ(figure(t, "heap capacity (bytes)"), std::to_string(row.capacity)) << t;
      EXPECT_EQ(figure(t, "arena size (bytes)"), "");
      EXPECT_EQ(figure(t, "blocks made"), std::to_string(stats.blocks_made));
      EXPECT_EQ(figure(t, "failed allocations"), "0");
      EXPECT_EQ(figure(t, "compactions by direct call"), std::to_string(stats.call_compactions));
      EXPECT_EQ(figure(t, "compactions by release limit"),
                std::to_string(stats.release_compactions));
      EXPECT_EQ(figure(t, "dead blocks removed"), std::to_string(stats.dead_removed));
      EXPECT_EQ(figure(t, "bytes moved"), std::to_string(stats.bytes_moved));
      EXPECT_EQ(figure(t, "peak used (bytes)"), std::to_string(stats.peak_used));
      EXPECT_EQ(figure(t, "peak live (bytes)"), std::to_string(stats.peak_live));
      EXPECT_EQ(figure(t, "final used (bytes)"), std::to_string(usage.used));
      EXPECT_EQ(figure(t, "segment capacity (bytes)"),
                std::to_string(row.segmentcapacity == 0 ? 65535 : row.segmentcapacity));
      EXPECT_EQ(figure(t, "segment slots"), std::to_string(usage.slots));
      EXPECT_EQ(figure(t, "segments held at the end"), std::to_string(usage.segments));
      EXPECT_EQ(figure(t, "segments held at the fullest"), std::to_string(usage.segments));
      EXPECT_EQ(figure(t, "large blocks at the end"), std::to_string(usage.large));
      EXPECT_EQ(figure(t, "large blocks at the fullest"), std::to_string(usage.large));
      EXPECT_EQ(figure(t, "large block bytes at the end"), std::to_string(usage.large_bytes));
      EXPECT_GE(std::stoull(figure(t, "most segments held")), usage.segments);
      if (row.largeevery != 0) {
        EXPECT_NE(usage.large, 0u) << "the run made no large block";
      }

      // The series and the map, read back, and written again to the same bytes.
      tracefile f;
      ASSERT_EQ(tracefileread(record, f), "");
      EXPECT_TRUE(tracefilewrite(f) == record) << "the record does not read back as it was";
      const auto& series = f.record.series();
      ASSERT_FALSE(series.empty());
      EXPECT_EQ(series.back().last, usage.used);
      std::uint64_t most = 0;
      std::uint64_t high = 0;
      for (const tracebucket& b : series) {
        most = std::max(most, b.live);
        high = std::max(high, b.high);
      }
      EXPECT_EQ(most, stats.peak_live);
      EXPECT_GE(high, stats.peak_used);
      const tracemap& map = f.record.fullest();
      EXPECT_TRUE(map.atend);
      EXPECT_EQ(map.used, usage.used);
      EXPECT_EQ(map.largebytes, usage.large_bytes);
      // The rows are the fullest segments, the lower slot first among equals, by slot.
      std::vector<std::pair<std::uint64_t, std::uint32_t>> fullest;
      fullest.reserve(used.size());
      for (const auto& [slot, bytes] : used) fullest.emplace_back(bytes, slot);
      std::sort(fullest.begin(), fullest.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      fullest.resize(std::min(fullest.size(), tracesegmentrows));
      std::map<std::uint32_t, std::uint64_t> want;
      for (const auto& [bytes, slot] : fullest) want[slot] = bytes;
      std::map<std::uint32_t, std::uint64_t> drawn;
      for (const tracesegment& g : map.segments) drawn[g.slot] = g.used;
      EXPECT_EQ(drawn, want);

      const std::string svg = dir.read("run.svg");
      EXPECT_EQ(xmlproblems(dir, "run.svg"), "");
      EXPECT_EQ(occurrences(svg, "<g class=\"segment\">"), want.size());
      EXPECT_LT(svg.size(), 200u * 1024) << "the picture is not bounded";
      const auto& [slot, bytes] = *want.begin();
      EXPECT_NE(svg.find("<title>segment " + std::to_string(slot) + ": " + std::to_string(bytes) +
                         " of " + figure(t, "segment capacity (bytes)") + " bytes used;"),
                std::string::npos);
      if (stats.peak_used * 4 < row.capacity) {
        EXPECT_EQ(svg.find("\"capacity\""), std::string::npos)
            << "the run's peak is far below the capacity, which is above the chart";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The traced program, a program of its own.

const std::vector<std::string> tracedargs = {"600", "8", "3", "almanac.txt"};

outcome traced(const tempdir& dir, const std::optional<std::string>& env,
               const std::vector<std::string>& args = tracedargs) {
  const traceenv set(env);
  return runin(dir, TRACED_EXE, args);
}

tempdir& almanacdir(tempdir& dir) {
  dir.write("almanac.txt", readfile(std::string(LINEPAIR_SOURCE_DIR) + "/examples/almanac.txt"));
  return dir;
}

// Why: with GCSTRING_TRACE set, the program's record gives a table whose every figure is the one
// the program itself printed from gcstatistics(), with its arena, its limit, its rounds as passes
// and compactions of all three causes, and a well-formed picture titled with the program's name;
// the program's own output is the same traced or not.
TEST(tracedprogram, TheTableIsWhatTheProgramCounted) {
  tempdir dir;
  almanacdir(dir);
  const outcome untraced = traced(dir, std::nullopt);
  ASSERT_EQ(untraced.status, 0) << untraced.err;
  const outcome got = traced(dir, "run.record"s);
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, untraced.out);

  const outcome table = gctrace(dir, {"--replay", "run.record", "--svg", "run.svg"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(figure(table.out, "arena size (bytes)"), "600");
  EXPECT_EQ(figure(table.out, "release limit"), "8");
  EXPECT_EQ(figure(table.out, "passes"), "3");
  int rows = 0;
  for (std::size_t at = got.out.find('\n') + 1; at < got.out.size(); ++rows) {
    const std::size_t colon = got.out.find(": ", at);
    const std::size_t end = got.out.find('\n', at);
    const std::string label = got.out.substr(at, colon - at);
    EXPECT_EQ(figure(table.out, label), got.out.substr(colon + 2, end - colon - 2)) << label;
    at = end + 1;
  }
  EXPECT_EQ(rows, 11) << got.out;
  for (const char* cause : {"allocation", "release limit", "direct call"})
    EXPECT_NE(figure(table.out, "compactions by "s + cause), "0") << cause;
  EXPECT_EQ(xmlproblems(dir, "run.svg"), "");
  EXPECT_NE(dir.read("run.svg").find("<title>traced: arena 600 bytes, release limit 8</title>"),
            std::string::npos);
}

// Why: a record that cannot be written costs the program nothing but a message: its output and
// its status are those of an untraced run, whether the file cannot be made or its bytes are
// refused, and an unset or empty GCSTRING_TRACE writes nothing at all.
TEST(tracedprogram, ARecordThatCannotBeWrittenLeavesTheProgramAsItWas) {
  tempdir dir;
  almanacdir(dir);
  const outcome untraced = traced(dir, std::nullopt);
  ASSERT_EQ(untraced.status, 0) << untraced.err;
  EXPECT_EQ(untraced.err, "");
  const struct {
    std::string env;
    const char* err;
  } rows[] = {
      {"", ""},
      {"nodir/run.record", "nodir/run.record: No such file or directory"},
      {"/dev/full", "/dev/full: No space left on device"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("GCSTRING_TRACE=" + row.env);
    const outcome got = traced(dir, row.env);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, untraced.out);
    EXPECT_EQ(got.err, *row.err == '\0' ? "" : "gcstring-trace: cannot write "s + row.err + "\n");
  }
  std::filesystem::remove(dir.at(".stdout"));
  std::filesystem::remove(dir.at(".stderr"));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"almanac.txt"}) << "a record was written";
}

// Why: when the heap ends the program (an arena too small for a line), the program's message and
// status are the heap's, and the record of the run so far is still written at the exit, with
// the refused call counted and marked in the picture.
TEST(tracedprogram, AFatalErrorStillLeavesTheRecord) {
  tempdir dir;
  almanacdir(dir);
  const outcome got = traced(dir, "run.record"s, {"60", "20", "1", "almanac.txt"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err.rfind(outofspaceerror, 0), 0u) << got.err;
  const outcome table = gctrace(dir, {"--replay", "run.record", "--svg", "run.svg"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(figure(table.out, "failed allocations"), "1");
  EXPECT_EQ(xmlproblems(dir, "run.svg"), "");
  EXPECT_NE(dir.read("run.svg").find("<path class=\"mark-refused\""), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// A program of several threads, each recording its own heap (tests/tracedthreads.cpp).

outcome tracedthreads(const tempdir& dir, const std::vector<std::string>& threads) {
  const traceenv set("run.record"s);
  std::vector<std::string> args = {"almanac.txt"};
  args.insert(args.end(), threads.begin(), threads.end());
  return runin(dir, TRACEDTHREADS_EXE, args);
}

// The file the thread numbered `n` writes under GCSTRING_TRACE=run.record.
std::string threadrecord(int n) {
  return n == 1 ? "run.record"s : "run.record." + std::to_string(n);
}

// The fields of a thread's work as the program takes it, CAPACITY:LIMIT:ROUNDS[:HOW], with HOW
// "exit" when it is left out.
std::vector<std::string> fields(const std::string& job) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= job.size();) {
    const std::size_t colon = std::min(job.find(':', at), job.size());
    parts.push_back(job.substr(at, colon - at));
    at = colon + 1;
  }
  if (parts.size() == 3) parts.emplace_back("exit");
  return parts;
}

// The default title line of the record of the thread numbered `n`, doing `job`.
std::string titleline(int n, const std::string& job) {
  const std::vector<std::string> f = fields(job);
  return "\ntitle tracedthreads"s + (n == 1 ? "" : " thread " + std::to_string(n)) + ": arena " +
         f[0] + " bytes, release limit " + f[1] + "\n";
}

// What the program printed for each thread, in the order of the threads' numbers: the counts
// under their labels, one "label: figure" a line.
std::vector<std::vector<std::string>> printedcounts(const std::string& out) {
  std::vector<std::vector<std::string>> threads;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (line == "thread " + std::to_string(threads.size() + 1))
      threads.emplace_back();
    else if (!threads.empty())
      threads.back().push_back(line);
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return threads;
}

// Why: every thread that begins a record writes a file of its own, the first to begin the one
// GCSTRING_TRACE names and each later one that name with its number, whether the main thread
// records or not; each record, replayed, gives a table whose every figure is what that thread
// counted in its own gcstatistics(), its arena, limit and passes its own, under a title with its
// number, so that the threads' records differ as their work does. A record is written at the
// thread's own gctraceend, at its end or, the main thread's, at the exit; a thread still running
// at the exit leaves its file empty, and the others' are whole.
TEST(tracedthreads, EachThreadWritesARecordOfItsOwnHeap) {
  const struct {
    const char* name;
    std::vector<std::string> threads;  // the main thread's work, then each worker's
  } rows[] = {
      {"the main thread and two workers, one ending its record itself",
       {"600:8:3", "520:4:1:end", "1000:20:2"}},
      {"two workers alone, with the same arena", {"-", "600:8:2", "600:8:3"}},
      {"a worker still running at the exit", {"600:8:1", "540:6:2", "600:8:1:stay"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tempdir dir;
    almanacdir(dir);
    const outcome got = tracedthreads(dir, row.threads);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    std::vector<std::string> works = row.threads;
    if (works.front() == "-") works.erase(works.begin());
    const std::vector<std::vector<std::string>> printed = printedcounts(got.out);
    ASSERT_EQ(printed.size(), works.size()) << got.out;

    std::vector<std::string> expected = {"almanac.txt"};
    std::vector<std::string> tables;
    for (std::size_t i = 0; i < works.size(); ++i) {
      const int n = static_cast<int>(i) + 1;
      const std::string& job = works[i];
      const std::vector<std::string> f = fields(job);
      const std::string file = threadrecord(n);
      std::string what = file;
      what += " of the thread doing ";
      what += job;
      SCOPED_TRACE(what);
      expected.push_back(file);
      if (f[3] == "stay") {
        EXPECT_EQ(dir.read(file), "") << "a record written under a running thread";
        EXPECT_TRUE(std::filesystem::exists(dir.at(file)));
        continue;
      }
      EXPECT_NE(dir.read(file).find(titleline(n, job)), std::string::npos) << dir.read(file);
      const outcome table = gctrace(dir, {"--replay", file});
      ASSERT_EQ(table.status, 0) << table.err;
      tables.push_back(table.out);
      EXPECT_EQ(figure(table.out, "arena size (bytes)"), f[0]);
      EXPECT_EQ(figure(table.out, "release limit"), f[1]);
      EXPECT_EQ(figure(table.out, "passes"), f[2]);
      std::vector<std::string> counts = printed[i];
      if (f[3] == "end") {
        EXPECT_EQ(counts.back(), "ended: 1");
        counts.pop_back();
      }
      ASSERT_EQ(counts.size(), 11u) << got.out;
      for (const std::string& line : counts) {
        const std::size_t colon = line.find(": ");
        EXPECT_EQ(figure(table.out, line.substr(0, colon)), line.substr(colon + 2)) << line;
      }
      EXPECT_NE(figure(table.out, "blocks made"), "0");
    }
    for (std::size_t i = 0; i < tables.size(); ++i)
      for (std::size_t j = i + 1; j < tables.size(); ++j)
        EXPECT_NE(tables[i], tables[j]) << "two threads' records have the same table";

    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      if (entry.path().filename().string()[0] != '.')
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
  }
}

// Why: a fatal error of the heap on a worker ends the process with the heap's message and status,
// and that worker's record, the thread that ends the process, is still written with the refused
// call; the main thread, waiting on it, is not the one exiting, and its file stays empty.
TEST(tracedthreads, AFatalErrorOnAWorkerLeavesThatWorkersRecord) {
  tempdir dir;
  almanacdir(dir);
  const outcome got = tracedthreads(dir, {"600:8:0", "60:20:1"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err.rfind(outofspaceerror, 0), 0u) << got.err;
  EXPECT_EQ(dir.read("run.record"), "");
  EXPECT_NE(dir.read("run.record.2").find(titleline(2, "60:20:1")), std::string::npos);
  const outcome table = gctrace(dir, {"--replay", "run.record.2"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(figure(table.out, "failed allocations"), "1");
  EXPECT_EQ(figure(table.out, "arena size (bytes)"), "60");
}

// ---------------------------------------------------------------------------------------------
// Records gctrace refuses.

// The record with its line `n` (from 1) replaced by `with`.
std::string withline(const std::string& record, std::size_t n, const std::string& with) {
  std::size_t at = 0;
  for (std::size_t i = 1; i < n; ++i) at = record.find('\n', at) + 1;
  return record.substr(0, at) + with + record.substr(record.find('\n', at));
}

// Why: a file that is not a record, a record of another version and one cut short or malformed
// are each refused with status 1 and a message that names the file and what is wrong, before the
// picture is touched: an existing picture keeps its bytes. A record that cannot be opened says
// why as the workload's input does.
TEST(replayrecord, GctraceRefusesWhatIsNotARecordItReads) {
  tempdir dir;
  almanacdir(dir);
  ASSERT_EQ(traced(dir, "good.record"s).status, 0);
  const std::string good = dir.read("good.record");
  ASSERT_EQ(good.rfind("gcstring-trace 1\ntitle ", 0), 0u) << good;
  std::filesystem::create_directory(dir.at("adir"));
  const std::string afterend = "line " +
                               std::to_string(std::count(good.begin(), good.end(), '\n') + 1) +
                               ": text after the 'end' line";
  const std::string notarecord =
      "not a gcstring trace record: its first line is not 'gcstring-trace VERSION'";
  const struct {
    const char* why;
    std::string record;  // the file's bytes, or the name of one that is not a plain file
    const char* message;
  } rows[] = {
      {"an empty file", "", notarecord.c_str()},
      {"a picture", "<?xml version=\"1.0\"?>\n<svg/>\n", notarecord.c_str()},
      {"another version", withline(good, 1, "gcstring-trace 2"),
       "a record of version 2, and this gctrace reads version 1 only"},
      {"a version that is no number", withline(good, 1, "gcstring-trace one"),
       "not a gcstring trace record: its version is not a number"},
      {"cut before its end line", good.substr(0, good.size() - 4),
       "the record ends before its 'end' line: it was cut short"},
      {"cut inside a line", good.substr(0, good.size() / 2),
       "the record ends before its 'end' line: it was cut short"},
      {"a title with a bad escape", withline(good, 2, "title a\\qb"),
       "line 2: not a title line: 'title' and an escaped text"},
      {"an arena too large", withline(good, 3, "arena 4294967297 8"),
       "line 3: not an arena line: 'arena', a capacity of 0 to 4294967296 and a limit of -32768 "
       "to 32767"},
      {"a count with a sign", withline(good, 5, "statistics +1 0 0 0 0 0 0 0 0 0"),
       "line 5: not a statistics line: 'statistics' and the ten counts of gcstats"},
      {"a used past the arena", withline(good, 6, "used 601"),
       "line 6: not a used line: 'used' and a count within the arena"},
      {"a width that is no power of two", withline(good, 7, "series 100 3 34"),
       "line 7: not a series line: 'series', the calls, a width that is a power of two and at "
       "most 600 buckets for them"},
      {"a bucket of 8 figures", withline(good, 8, "1 2 3 4 5 0 0 0"),
       "line 8: not a bucket: the least, largest and last used, the live bytes, the pass, 0 or 1 "
       "and three counts"},
      {"text after the end", good + "more\n", afterend.c_str()},
  };
  dir.write("picture.svg", "unchanged");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    dir.write("bad.record", row.record);
    const outcome got = gctrace(dir, {"--replay", "bad.record", "--svg", "picture.svg"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "gctrace: bad.record: "s + row.message + "\n");
    EXPECT_EQ(dir.read("picture.svg"), "unchanged");
  }
  const struct {
    const char* name;
    int reason;
  } unreadable[] = {{"missing.record", ENOENT}, {"adir", EISDIR}};
  for (const auto& row : unreadable) {
    SCOPED_TRACE(row.name);
    const outcome got = gctrace(dir, {"--replay", row.name});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err,
              "gctrace: cannot open "s + row.name + ": " + std::strerror(row.reason) + "\n");
  }
}

}  // namespace
