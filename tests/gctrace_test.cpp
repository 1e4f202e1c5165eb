// gctrace_test.cpp - the gctrace program from the outside.
//
// Each test runs the built program in a fresh directory with its standard output and error
// sent to files. The tables expected here are worked out by hand from the fixtures, as the
// comments show, never taken from the program's output. The pictures are checked with xmllint
// (Debian's libxml2-utils) for well-formed XML, and for the parts they must hold.
//
// Under the sanitizers the children inherit ASAN_OPTIONS and UBSAN_OPTIONS from CTest, so a
// sanitizer report in the program shows here as an unexpected exit status.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

outcome gctrace(const tempdir& dir, const std::vector<std::string>& args,
                const char* stdoutpath = nullptr) {
  return runin(dir, GCTRACE_EXE, args, stdoutpath);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The attribute d of the first element that opens with `opening`, or "".
std::string pathdata(const std::string& svg, const std::string& opening) {
  const std::size_t element = svg.find(opening);
  if (element == std::string::npos) return "";
  const std::size_t d = svg.find(" d=\"", element);
  if (d == std::string::npos) return "";
  return svg.substr(d + 4, svg.find('"', d + 4) - d - 4);
}

const std::string tryhelp = "Try 'gctrace --help' for more information.\n";

// Two passes: "ab" and "cd", then "efg" and "h", where the input ends.
const std::string fixturetext = "ab\ncd\nefg\nh\n";

// ---------------------------------------------------------------------------------------------
// The command line.

// Why: every wrong command line is refused before anything runs, with its own message, a hint
// to try --help, nothing on standard output and status 2; numbers are read strictly, whole and
// within the 16 bits the heap takes.
TEST(gctrace_commandline, WrongCommandLinesEndWithStatus2) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } rows[] = {
      {{}, "no input file"},
      {{"--arena", "120"}, "no input file"},
      {{"in.txt", "other.txt"}, "more than one input file: 'in.txt' and 'other.txt'"},
      {{"--arena"}, "option '--arena' needs a value"},
      {{"in.txt", "-l"}, "option '-l' needs a value"},
      {{"in.txt", "--svg"}, "option '--svg' needs a value"},
      {{"--arena", "abc", "in.txt"}, "--arena: 'abc' is not a whole number"},
      {{"--arena=12x", "in.txt"}, "--arena: '12x' is not a whole number"},
      {{"--arena", " 12", "in.txt"}, "--arena: ' 12' is not a whole number"},
      {{"--arena", "0x10", "in.txt"}, "--arena: '0x10' is not a whole number"},
      {{"--limit", "+5", "in.txt"}, "--limit: '+5' is not a whole number"},
      {{"--limit", "1.5", "in.txt"}, "--limit: '1.5' is not a whole number"},
      {{"--arena=", "in.txt"}, "--arena: the value is empty"},
      {{"-l", "", "in.txt"}, "-l: the value is empty"},
      {{"--svg=", "in.txt"}, "--svg: the value is empty"},
      {{"-s", "", "in.txt"}, "-s: the value is empty"},
      {{"--arena", "4294967297", "in.txt"},
       "--arena: 4294967297 is out of range (0 to 4294967296)"},
      {{"-a-1", "in.txt"}, "-a: -1 is out of range (0 to 4294967296)"},
      {{"--arena", "99999999999999999999", "in.txt"},
       "--arena: 99999999999999999999 is out of range (0 to 4294967296)"},
      {{"--limit=32768", "in.txt"}, "--limit: 32768 is out of range (-32768 to 32767)"},
      {{"--limit", "-32769", "in.txt"}, "--limit: -32769 is out of range (-32768 to 32767)"},
      {{"--frobnicate", "in.txt"}, "unknown option '--frobnicate'"},
      {{"--ar=5", "in.txt"}, "unknown option '--ar'"},
      {{"-x", "in.txt"}, "unknown option '-x'"},
      {{"--help=yes"}, "option '--help' takes no value"},
      {{"--arena", "abc", "--help"}, "--arena: 'abc' is not a whole number"},
  };
  tempdir dir;
  dir.write("in.txt", fixturetext);
  dir.write("other.txt", fixturetext);
  for (const auto& row : rows) {
    std::string shown;
    for (const std::string& a : row.args) shown += " [" + a + "]";
    SCOPED_TRACE("gctrace" + shown);
    const outcome got = gctrace(dir, row.args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, "gctrace: "s + row.message + "\n" + tryhelp);
    EXPECT_EQ(got.out, "");
  }
}

// Why: each spelling of each option reaches the run: long with a separate or attached value,
// short with a separate or attached value, options after the operand, a negative limit, and an
// operand that starts with '-' after "--".
TEST(gctrace_commandline, EveryFormOfAnOptionIsRead) {
  const struct {
    std::vector<std::string> args;
    const char* arena;  // the figures the table must show
    const char* limit;
  } rows[] = {
      {{"in.txt"}, "5000", "12000"},
      {{"--arena", "120", "--limit", "3", "in.txt"}, "120", "3"},
      {{"--arena=120", "--limit=3", "in.txt"}, "120", "3"},
      {{"-a", "120", "-l", "3", "in.txt"}, "120", "3"},
      {{"-a120", "-l3", "in.txt"}, "120", "3"},
      {{"in.txt", "--arena", "65535", "--limit", "-32768"}, "65535", "-32768"},
      {{"-l", "-5", "-a", "0065535", "in.txt"}, "65535", "-5"},
      {{"--limit=32767", "--", "-in.txt"}, "5000", "32767"},
  };
  tempdir dir;
  dir.write("in.txt", fixturetext);
  dir.write("-in.txt", fixturetext);
  for (const auto& row : rows) {
    std::string shown;
    for (const std::string& a : row.args) shown += " [" + a + "]";
    SCOPED_TRACE("gctrace" + shown);
    const outcome got = gctrace(dir, row.args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(figure(got.out, "arena size (bytes)"), row.arena) << got.out;
    EXPECT_EQ(figure(got.out, "release limit"), row.limit) << got.out;
  }
}

// Why: --help and --version answer on standard output with status 0 and run nothing, even with
// other arguments after them; the version is the project's.
TEST(gctrace_commandline, HelpAndVersion) {
  tempdir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--help", "--bogus", "missing.txt"}}) {
    const outcome got = gctrace(dir, args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out.rfind("Usage: gctrace [OPTION]... FILE\n", 0), 0u) << got.out;
    for (const char* option : {"--arena N", "--limit N", "--svg FILE", "--help", "--version"})
      EXPECT_NE(got.out.find(option), std::string::npos) << option;
  }
  const outcome got = gctrace(dir, {"--version", "--bogus"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.out, "gctrace "s + GCTRACE_VERSION + "\n");
}

// Why: a file that cannot be opened or read, or a picture or a table that cannot be written,
// ends the run with status 1 and a message that names the file and gives the system's reason;
// when the input or the picture cannot be opened nothing runs and nothing is written to standard
// output, and an input that fails part way is reported after the table of what was read.
TEST(gctrace_files, FilesThatCannotBeUsedEndWithStatus1) {
  tempdir dir;
  dir.write("in.txt", fixturetext);
  std::filesystem::create_directory(dir.at("adir"));
  const struct {
    const char* why;
    std::vector<std::string> args;
    const char* stdoutpath;
    const char* what;    // the message, before the system's reason
    int reason;          // the errno whose text follows, 0 for none
    const char* passes;  // the table's passes when the run took place, else ""
  } rows[] = {
      {"a missing input", {"missing.txt"}, nullptr, "cannot open missing.txt", ENOENT, ""},
      {"a directory as input", {"adir"}, nullptr, "cannot open adir", EISDIR, ""},
      {.why = "an input whose first read fails (a process's own memory at offset 0)",
       .args = {"/proc/self/mem"},
       .stdoutpath = nullptr,
       .what = "cannot read /proc/self/mem",
       .reason = EIO,
       .passes = "1"},
      {.why = "a picture that is the input, under another name",
       .args = {"--svg", "./in.txt", "in.txt"},
       .stdoutpath = nullptr,
       .what = "cannot write ./in.txt: it is the input file",
       .reason = 0,
       .passes = ""},
      {.why = "a picture in a missing directory",
       .args = {"--svg", "nodir/out.svg", "in.txt"},
       .stdoutpath = nullptr,
       .what = "cannot write nodir/out.svg",
       .reason = ENOENT,
       .passes = ""},
      {.why = "a picture on a full device: it opens, its bytes are refused",
       .args = {"--svg", "/dev/full", "in.txt"},
       .stdoutpath = nullptr,
       .what = "cannot write /dev/full",
       .reason = ENOSPC,
       .passes = "2"},
      {.why = "standard output on a full device",
       .args = {"in.txt"},
       .stdoutpath = "/dev/full",
       .what = "cannot write standard output",
       .reason = ENOSPC,
       .passes = ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const outcome got = gctrace(dir, row.args, row.stdoutpath);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "gctrace: "s + row.what +
                           (row.reason != 0 ? ": "s + std::strerror(row.reason) : "") + "\n");
    EXPECT_EQ(figure(got.out, "passes"), row.passes) << got.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.at("nodir")));
  EXPECT_EQ(dir.read("in.txt"), fixturetext);
}

// ---------------------------------------------------------------------------------------------
// The table.

// Why: every figure of the table is the heap's own count of the run, under its own label; the
// passes are the driver's; and the columns line up.
//
// Worked by hand from the rules. A pass makes nine blocks (first "", second "", the two lines,
// "EOS", " ", then the three joins) and counts thirteen releases (the two reads' holders, the
// three joins' locals, then eight destructions: result copy, partial 3, marker, partial 2,
// partial 1, separator, second, first). A block is text + NUL + 8, rounded up to even: "" 10,
// "ab" 12, "h" 10, "ab " 12, "efg " 14, "ab cdEOS" 18. A release that brings the count to
// limit + 1 compacts, and every compaction starts the count again. The long-lived "" (10) is
// made first. Arena 120, limit 3 (x = dead; [..] = the run removed):
//
//   pass 1: 10 10x 10x 12 12 12 10 12, then partial 2 (14) brings used to 102 and its local is
//     the 4th release: [10x 10x] out, 72 moved, 6 cells (used 82). Partial 3 (18): 100. The
//     long-lived "" dies by the assignment; the marker's destruction is the 4th release:
//     [10x] at 0 out, 90 moved, 6 cells (the dead marker's has none) (used 90). Partial 2,
//     partial 1, separator, second: [12x 12x 10x 12x 14x] out, 18 moved, 1 cell (used 30).
//   pass 2: 12x 18 10x 10x 12 10 12 10 and partial 1 (14) at 108 is the 4th release: [12x] out,
//     96 moved, 6 cells (used 96). Partial 2 (14): 110, the peak. Partial 3 (18) does not fit
//     (128): a compaction by allocation, [10x 10x] out, 72 moved, 6 cells (used 90, then 108).
//     The marker: [18x] out, 90 moved, 6 cells (used 90). Partial 2 .. second: [10x 12x 10x
//     14x 14x] out, 18 moved, 1 cell (used 30).
//
//   19 blocks; compactions 1 by allocation, 6 by the limit; dead 2+1+5 + 1+2+1+5 = 17; moved
//   72+90+18 + 96+72+90+18 = 456; cells 6+6+1 + 6+6+6+1 = 32; peak 110; final 30.
//
// Live bytes, whatever the arena: a read lets its string's old block die before it makes the new
// one. Pass 1 from the long-lived 10: 20, 30, 32 ("ab"), 34 ("cd"), 46, 56, 68, 82, then partial
// 3 brings them to 100, and the assignment to the long-lived string lets its "" die (90); the
// destructions leave the 18 of "ab cdEOS". Pass 2: 28, 38, 40 ("efg"), 40 ("h"), 52, 62, 76, 90,
// and partial 3 makes 108, the peak, before "ab cdEOS" dies.
//
// With the default 5000 and 12000 nothing compacts: 19 blocks of 10 + 2 x (10+10+12+12+12+10+
// 12+14+18 = 110) = 230 bytes, all still in the arena.
TEST(gctrace_table, ShowsTheHeapsCountsOfTheRun) {
  const struct {
    std::vector<std::string> args;
    const char* table;
  } rows[] = {
      {{"--arena", "120", "--limit", "3", "in.txt"},
       "arena size (bytes)            120\n"
       "release limit                   3\n"
       "passes                          2\n"
       "blocks made                    19\n"
       "failed allocations              0\n"
       "compactions by allocation       1\n"
       "compactions by release limit    6\n"
       "compactions by direct call      0\n"
       "dead blocks removed            17\n"
       "bytes moved                   456\n"
       "cells rewritten                32\n"
       "peak used (bytes)             110\n"
       "peak live (bytes)             108\n"
       "final used (bytes)             30\n"},
      {{"in.txt"},
       "arena size (bytes)             5000\n"
       "release limit                 12000\n"
       "passes                            2\n"
       "blocks made                      19\n"
       "failed allocations                0\n"
       "compactions by allocation         0\n"
       "compactions by release limit      0\n"
       "compactions by direct call        0\n"
       "dead blocks removed               0\n"
       "bytes moved                       0\n"
       "cells rewritten                   0\n"
       "peak used (bytes)               230\n"
       "peak live (bytes)               108\n"
       "final used (bytes)              230\n"},
  };
  tempdir dir;
  dir.write("in.txt", fixturetext);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.size() > 1 ? "arena 120, limit 3" : "the defaults");
    const outcome got = gctrace(dir, row.args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, row.table);
  }
}

// Why: when the heap fails, the table of the run so far, with the refused allocation counted, and
// where the run stopped reach standard output; the failure's own message follows on standard
// error, and the status is 1.
//
// Arena 100, limit 3, worked as above. Pass 1: partial 2 does not fit (102): [10x 10x] out, 58
// moved, 5 cells (used 68, then 82); partial 3 fills the arena (100), the peak; the partial 3's
// destruction is the 4th release: [10x] out, 90 moved, 7 cells, the marker still live (90); the
// separator's: [12x 10x 12x 14x] out, 18 moved, 1 cell (42). Pass 2: "h"'s holder is the 4th
// release: [12x 12x] out, 60 moved, 3 cells (60); partial 2 does not fit (110): [10x 10x] out,
// 58 moved, 5 cells (76, then 90); partial 3 does not fit (108) and nothing is dead: a third
// compaction by allocation removes nothing and the call is refused. 18 blocks, 1 refused; dead
// 2+1+4 + 2+2 = 11; moved 58+90+18 + 60+58 = 284; cells 5+7+1 + 3+5 = 21; final 90. Live bytes
// as above: 100 at pass 1's partial 3, and 90 when pass 2's is refused.
//
// Arena 0: the long-lived string's block cannot fit; the one compaction finds nothing.
TEST(gctrace_table, AFailedHeapShowsTheRunSoFar) {
  const struct {
    std::vector<std::string> args;
    const char* table;
    const char* err;
  } rows[] = {
      {{"-a", "100", "-l", "3", "in.txt"},
       "arena size (bytes)            100\n"
       "release limit                   3\n"
       "passes                          1\n"
       "blocks made                    18\n"
       "failed allocations              1\n"
       "compactions by allocation       3\n"
       "compactions by release limit    3\n"
       "compactions by direct call      0\n"
       "dead blocks removed            11\n"
       "bytes moved                   284\n"
       "cells rewritten                21\n"
       "peak used (bytes)             100\n"
       "peak live (bytes)             100\n"
       "final used (bytes)             90\n"
       "stopped in pass 2\n",
       "Error:  Out of gcobject space gcstring(const char*,const char*)"},
      {{"-a", "0", "in.txt"},
       "arena size (bytes)                0\n"
       "release limit                 12000\n"
       "passes                            0\n"
       "blocks made                       0\n"
       "failed allocations                1\n"
       "compactions by allocation         1\n"
       "compactions by release limit      0\n"
       "compactions by direct call        0\n"
       "dead blocks removed               0\n"
       "bytes moved                       0\n"
       "cells rewritten                   0\n"
       "peak used (bytes)                 0\n"
       "peak live (bytes)                 0\n"
       "final used (bytes)                0\n"
       "stopped before pass 1\n",
       "Error:  Out of gcobject space gcstring()"},
  };
  tempdir dir;
  dir.write("in.txt", fixturetext);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[1]);
    const outcome got = gctrace(dir, row.args);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, row.table);
    EXPECT_EQ(got.err, row.err);
  }
}

// ---------------------------------------------------------------------------------------------
// The picture.

// Why: the picture is well-formed XML and holds what it must: the band of `used`, the line of
// live bytes with its peak, the capacity, a row of compactions for each cause the run had with
// their counts, the axis in calls and in passes, and the arena at its fullest, each block a
// rectangle of its own that names it. For the fixture at arena 120, limit 3 (worked above) that
// moment is the compaction by allocation at 110 bytes: "ab cdEOS" (the long-lived string), the
// two empty strings of pass 2 dead, then "efg", "h", the marker, the separator and partials 1
// and 2: 7 blocks and 90 bytes live, 2 and 20 dead, 10 bytes free. The two passes begin at calls
// 1 and 10 of 19. A file name full of XML's special characters comes out escaped.
TEST(gctrace_svg, IsWellFormedAndHoldsEveryPart) {
  const std::string name = "a&b<c>'q\".txt";
  tempdir dir;
  dir.write(name, fixturetext);
  const outcome got = gctrace(dir, {"-a", "120", "-l", "3", "--svg", "out.svg", name});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(xmlproblems(dir, "out.svg"), "");
  const std::string svg = dir.read("out.svg");

  EXPECT_EQ(occurrences(svg,
                        "<title>gctrace a&amp;b&lt;c&gt;&apos;q&quot;.txt: arena 120 bytes, "
                        "release limit 3</title>"),
            1u);
  const char* const present[] = {
      ">capacity 120<",
      ">used, least to largest (peak 110)<",
      ">live bytes, the most (peak 108)<",
      ">Compactions begun: by allocation 1; by release limit 6<",
      ">calls<",
      ">passes<",
      "110 of 120 bytes used, as a compaction by allocation began, after 18 gcalloc calls",
      "<title>offset 0, 18 bytes, count 1: \"ab cdEOS\"</title>",
      "<title>offset 18, 10 bytes, count 0 (dead): \"\"</title>",
      "<title>offset 96, 14 bytes, count 1: \"efg h\"</title>",
      ">live: 7 blocks, 90 bytes<",
      ">dead: 2 blocks, 20 bytes<",
      ">free: 10 bytes<",
  };
  for (const char* part : present) EXPECT_NE(svg.find(part), std::string::npos) << part;
  EXPECT_NE(pathdata(svg, "<path class=\"used-band\""), "");
  EXPECT_NE(pathdata(svg, "<path class=\"live-bytes\""), "");
  EXPECT_NE(pathdata(svg, "<path class=\"compactions-allocation\""), "");
  EXPECT_NE(pathdata(svg, "<path class=\"compactions-release-limit\""), "");
  EXPECT_EQ(pathdata(svg, "<path class=\"compactions-call\""), "");
  EXPECT_EQ(pathdata(svg, "<path class=\"mark-refused\""), "");
  EXPECT_EQ(occurrences(svg, "<rect class=\"live\""), 7u);
  EXPECT_EQ(occurrences(svg, "<rect class=\"dead\""), 2u);
  EXPECT_EQ(occurrences(svg, "<rect class=\"free\""), 1u);
  // One bar per bucket with a compaction of the cause: here one call per bucket, and the six
  // compactions by the limit fall in four calls.
  EXPECT_EQ(occurrences(pathdata(svg, "<path class=\"compactions-allocation\""), "Z"), 1u);
  EXPECT_EQ(occurrences(pathdata(svg, "<path class=\"compactions-release-limit\""), "Z"), 4u);

  // A text of XML's special characters in the map: the long-lived "" and the two empty strings
  // take offsets 0 to 30, then the line's block of 7 + 1 + 8 bytes, dead by the end of the run.
  // Escaped once by the walk (the quote) and once for XML.
  dir.write("special.txt", "a<b&c\"d\n");
  ASSERT_EQ(gctrace(dir, {"--svg", "special.svg", "special.txt"}).status, 0);
  EXPECT_EQ(xmlproblems(dir, "special.svg"), "");
  EXPECT_NE(
      dir.read("special.svg")
          .find("<title>offset 30, 16 bytes, count 0 (dead): \"a&lt;b&amp;c\\&quot;d\"</title>"),
      std::string::npos);
}

// Why: a run the heap ends still leaves its picture, with the refused call marked and what it
// asked for: partial 3's 18 bytes, with 90 of 100 used after every compaction (worked above).
TEST(gctrace_svg, AFailedRunStillLeavesAPicture) {
  tempdir dir;
  dir.write("in.txt", fixturetext);
  const outcome got = gctrace(dir, {"-a", "100", "-l", "3", "--svg", "out.svg", "in.txt"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(xmlproblems(dir, "out.svg"), "");
  const std::string svg = dir.read("out.svg");
  EXPECT_NE(svg.find("stopped in pass 2</title>"), std::string::npos);
  EXPECT_NE(pathdata(svg, "<path class=\"mark-refused\""), "");
  EXPECT_EQ(occurrences(svg, "refused: a block of 18 bytes, 10 bytes free after compacting"), 2u)
      << "the label and the cross's title";
}

// Why: the same input gives the same bytes, wherever the file lies (nothing of its directory,
// nor a date, shows); and a long run, with thousands of compactions of both causes,
// still gives a small and well-formed picture.
TEST(gctrace_svg, IsTheSameEveryRunAndSmallForALongRun) {
  const std::string input = manylines(3'000'000, 12345);
  tempdir first;
  tempdir second;
  std::string pictures[2];
  int i = 0;
  for (const tempdir* dir : {&first, &second}) {
    const std::string path = dir->write("in.txt", input);
    const outcome got = gctrace(*dir, {"-a", "2000", "-l", "40", "--svg", "out.svg", path});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(xmlproblems(*dir, "out.svg"), "");
    pictures[i++] = dir->read("out.svg");
  }
  EXPECT_TRUE(pictures[0] == pictures[1]) << "two runs on one input made different pictures";
  EXPECT_EQ(pictures[0].find(first.path()), std::string::npos);
  EXPECT_NE(pathdata(pictures[0], "<path class=\"compactions-allocation\""), "");
  EXPECT_NE(pathdata(pictures[0], "<path class=\"compactions-release-limit\""), "");
  EXPECT_LT(pictures[0].size(), 64u * 1024) << "the series is not reduced";
}

// The pictures the README shows: each made by the commands it shows, which write into build/,
// and committed under docs/. The long one runs over 400 copies of the almanac (18,000 lines).
struct readmepicture {
  const char* committed;  // under the source tree
  const char* input;      // the input's name, which the picture's title shows
  int copies;             // of examples/almanac.txt in it
  const char* commands;   // the README's block
};
const readmepicture readmepictures[] = {
    {"docs/gctrace-almanac.svg", "almanac.txt", 1,
     "build/release/tools/gctrace/gctrace --arena 1000 --limit 20 --svg build/almanac.svg "
     "examples/almanac.txt\n"},
    {"docs/gctrace-almanac-400.svg", "almanac-400.txt", 400,
     "for i in $(seq 400); do cat examples/almanac.txt; done > build/almanac-400.txt\n"
     "build/release/tools/gctrace/gctrace --arena 1000 --limit 20 --svg build/almanac-400.svg "
     "build/almanac-400.txt\n"},
};

// Runs the README's command for `p` in `dir` and returns its outcome; the picture is out.svg.
outcome makepicture(const tempdir& dir, const readmepicture& p) {
  const std::string almanac = readfile(std::string(LINEPAIR_SOURCE_DIR) + "/examples/almanac.txt");
  std::string input;
  for (int i = 0; i < p.copies; ++i) input += almanac;
  dir.write(p.input, input);
  return gctrace(dir, {"--arena", "1000", "--limit", "20", "--svg", "out.svg", p.input});
}

// Why: the README shows two pictures, the commands that make them and the table of the first;
// all are made again here, so none can drift from what the program does. The pictures made are
// left in GCTRACE_PICTURES_DIR, from where a changed one is copied into docs/.
TEST(gctrace_svg, TheReadmePicturesAndTableAreCurrent) {
  const std::string source = LINEPAIR_SOURCE_DIR;
  const std::string readme = readfile(source + "/README.md");
  std::filesystem::create_directories(GCTRACE_PICTURES_DIR);
  for (const readmepicture& p : readmepictures) {
    SCOPED_TRACE(p.committed);
    tempdir dir;
    const outcome got = makepicture(dir, p);
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string made = std::string(GCTRACE_PICTURES_DIR) + "/" +
                             std::filesystem::path(p.committed).filename().string();
    std::filesystem::copy_file(dir.at("out.svg"), made,
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(readfile(source + "/" + p.committed) == dir.read("out.svg"))
        << p.committed << " is not what the program makes now; the new one is " << made;
    EXPECT_NE(readme.find("```sh\n"s + p.commands + "```\n"), std::string::npos)
        << "the README does not show the commands\n"
        << p.commands;
    EXPECT_NE(readme.find("](" + std::string(p.committed) + ")"), std::string::npos)
        << "the README does not show the picture";
    if (p.copies == 1) {
      EXPECT_NE(readme.find("```\n" + got.out + "```\n"), std::string::npos)
          << "the README's table is not what the program prints now:\n"
          << got.out;
    }
  }
}

// Why: a picture is for a person, so both of the README's are rendered as a viewer would render
// them, to PNG beside the SVGs in GCTRACE_PICTURES_DIR, to be looked at; the renderer must take
// the file whole and give a page of the size the picture declares (800 by 506, at twice that).
// Skipped where Debian's librsvg2-bin, which renders them, is not installed.
TEST(gctrace_svg, RendersToAPageOfItsSize) {
  const char* const renderer = "/usr/bin/rsvg-convert";
  if (::access(renderer, X_OK) != 0) GTEST_SKIP() << "no rsvg-convert (Debian's librsvg2-bin)";
  std::filesystem::create_directories(GCTRACE_PICTURES_DIR);
  for (const readmepicture& p : readmepictures) {
    SCOPED_TRACE(p.committed);
    tempdir dir;
    ASSERT_EQ(makepicture(dir, p).status, 0);
    const outcome rendered = runin(dir, renderer, {"--width", "1600", "-o", "out.png", "out.svg"});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    EXPECT_EQ(rendered.err, "");
    const std::string png = dir.read("out.png");
    // The signature, then the IHDR chunk: its length, its type, the width and the height.
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n"s);
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    const auto be32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    EXPECT_EQ(be32(16), 1600u);
    EXPECT_EQ(be32(20), 1012u);
    const std::string stem = std::filesystem::path(p.committed).stem().string();
    std::filesystem::copy_file(dir.at("out.png"),
                               std::string(GCTRACE_PICTURES_DIR) + "/" + stem + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

// Why: the README states the driver's arena and release limit, which gctrace takes as its
// defaults; each statement is built here from the driver's constants, so changing them without
// the README fails.
TEST(gctrace_commandline, TheReadmeStatesTheDriversHeap) {
  std::ifstream readme(std::string(LINEPAIR_SOURCE_DIR) + "/README.md", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(readme)),
                         std::istreambuf_iterator<char>());
  const std::string arena = std::to_string(linepair_arena);
  const std::string limit = std::to_string(linepair_release_limit);
  std::string both = "`linepair_arena`\n(";
  both += arena;
  both += ") and `linepair_release_limit` (";
  both += limit;
  both += ")";
  for (const std::string& statement :
       {"(" + arena + " bytes for `linepair`)", "(" + limit + " for `linepair`)",
        "(0 to 4294967296, default " + arena + ")", "(-32768 to 32767,\ndefault " + limit + ")",
        both}) {
    EXPECT_NE(text.find(statement), std::string::npos) << "the README does not say " << statement;
  }
}

}  // namespace
