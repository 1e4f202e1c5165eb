// readme_test.cpp - what the README shows against the files and programs it shows.
//
// A newcomer copies the README's program and compares what it prints with the README's block,
// so each such block must be a file of the tree byte for byte, and the output shown after a
// program's source must be what the built program prints now. The sizing section's runs of the
// word counter are run again, and the sizing it teaches is checked against the program.
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

// A file of the tree that the README shows whole, in a fenced block of its own.
struct shownfile {
  const char* why;
  const char* path;     // from the top of the source tree
  const char* fence;    // the block's info string: "cpp" for a source, "" for plain output
  const char* program;  // for a program's source, the built program, or null
  const char* input;    // the program's one argument, from the top of the source tree, or null
};

// Why: each row is something a reader copies or compares with; when the file changes and the
// README does not, or the program's output changes, the README would mislead.
TEST(readme, ShowsEachFileAsItIsAndEachProgramsOutputAsItPrintsIt) {
  const std::string source = LINEPAIR_SOURCE_DIR;
  const std::string readme = readfile(source + "/README.md");
  const shownfile rows[] = {
      {"the first program, whose output the next block shows", "examples/hello/main.cpp", "cpp",
       HELLO_EXE, nullptr},
      {"the output of examples/consumer/interop.cpp, which package_interop compares with what "
       "the program prints over examples/words.txt",
       "tests/package/interop.out", "", nullptr, nullptr},
  };
  for (const shownfile& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string block =
        "\n```"s + row.fence + "\n" + readfile(source + "/" + row.path) + "```\n";
    const std::size_t at = readme.find(block);
    ASSERT_NE(at, std::string::npos) << "the README does not show " << row.path
                                     << " as it is, in a ```" << row.fence << " block";
    if (row.program == nullptr) continue;

    tempdir dir;
    const outcome got =
        runin(dir, row.program,
              row.input == nullptr ? std::vector<std::string>{}
                                   : std::vector<std::string>{source + "/" + row.input});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    const std::size_t next = readme.find("\n```", at + block.size() - 1);
    ASSERT_NE(next, std::string::npos) << "no block follows the program's";
    const std::string opening = "\n```\n";
    ASSERT_EQ(readme.compare(next, opening.size(), opening), 0)
        << "the block after the program's is not a plain one";
    const std::size_t body = next + opening.size();
    const std::size_t end = readme.find("```\n", body);
    ASSERT_NE(end, std::string::npos) << "the output block is not closed";
    EXPECT_EQ(readme.substr(body, end - body), got.out)
        << "the README's output block is not what " << row.path << " prints now";
  }
}

// The README's command for the word counter, as it reads in a ```sh block.
const std::string wordcountcommand = "build/test/examples/wordcount";

// Runs the word counter with `args`; an argument naming a file under examples/ is taken from the
// top of the source tree, as the README's commands, run from there, take it.
outcome runwordcount(const std::vector<std::string>& args) {
  std::vector<std::string> given = args;
  for (std::string& arg : given)
    if (arg.starts_with("examples/")) arg.insert(0, std::string(LINEPAIR_SOURCE_DIR) + "/");
  tempdir dir;
  return runin(dir, WORDCOUNT_EXE, given);
}

// The number after `label` in the word counter's report, or -1 when it has none.
int reported(const std::string& out, const std::string& label) {
  const std::size_t at = out.find(label);
  if (at == std::string::npos) return -1;
  return std::stoi(out.substr(at + label.size()));
}

// Why: the sizing section quotes these runs to teach how to read the statistics; a change of the
// program or of the heap that changed a figure would leave the page teaching a wrong one. Each
// ```sh block of the one command is followed by a plain block of what the run writes, standard
// output and then standard error, as a terminal shows them (the error stream is tied to the
// output stream); a message that ends with no newline is shown with one, since a block's last
// line ends with one. A run ends with 0 and writes nothing on standard error, or ends with 1
// after writing there.
TEST(readme, ShowsEachWordcountRunAsItPrints) {
  const std::string readme = readfile(std::string(LINEPAIR_SOURCE_DIR) + "/README.md");
  const std::string opening = "\n```sh\n" + wordcountcommand + " ";
  bool found = false;
  for (std::size_t at = readme.find(opening); at != std::string::npos;
       at = readme.find(opening, at + 1)) {
    found = true;
    const std::size_t line = at + opening.size();
    const std::size_t lineend = readme.find('\n', line);
    ASSERT_NE(lineend, std::string::npos);
    const std::string command = readme.substr(line, lineend - line);
    SCOPED_TRACE("the run of " + command);
    ASSERT_EQ(readme.compare(lineend, 5, "\n```\n"), 0) << "the command is not alone in its block";
    std::vector<std::string> args;
    std::istringstream words(command);
    for (std::string arg; words >> arg;) args.push_back(arg);

    const outcome got = runwordcount(args);
    EXPECT_EQ(got.status, got.err.empty() ? 0 : 1) << got.err;
    const std::string plain = "\n\n```\n";
    ASSERT_EQ(readme.compare(lineend + 4, plain.size(), plain), 0)
        << "no plain block follows the command's";
    const std::size_t body = lineend + 4 + plain.size();
    const std::size_t end = readme.find("```\n", body);
    ASSERT_NE(end, std::string::npos) << "the output block is not closed";
    std::string shown = got.out + got.err;
    if (!shown.empty() && shown.back() != '\n') shown += '\n';
    EXPECT_EQ(readme.substr(body, end - body), shown)
        << "the README's output block is not what the run prints now";
  }
  EXPECT_TRUE(found) << "the README shows no run of " << wordcountcommand;
}

// Why: the sizing section's advice is that a run's peak of live bytes, measured in the largest
// arena, is the smallest arena that completes the same run under any release limit, and that
// an arena one block-size step (2 bytes) smaller runs out: with the fatal policy by the heap's
// message alone, with the throwing one by a gcspaceerror that leaves every dead block removed
// and the heap sound. A heap that gave up before compacting all it could, counted the new block
// out of its peak, or let the limit change what fits would fail one of these rows; the README's
// sentences that name the two arenas are checked to hold the measured figures.
TEST(readme, WordcountsPeakLiveIsTheSmallestArenaThatCompletesItsRun) {
  const std::string input = "examples/almanac.txt";
  const outcome measured = runwordcount({"65535", "32767", input});
  ASSERT_EQ(measured.status, 0) << measured.err;
  const int peak = reported(measured.out, "peak live ");
  ASSERT_GT(peak, 0) << measured.out;
  const std::string less = std::to_string(peak - 2);

  const std::string readme = readfile(std::string(LINEPAIR_SOURCE_DIR) + "/README.md");
  for (const std::string& sentence : {"an arena of " + std::to_string(peak) + " bytes completes it",
                                      "one of " + less + " runs out"}) {
    EXPECT_NE(readme.find(sentence), std::string::npos)
        << "the README does not say \"" << sentence << "\"";
  }

  for (const char* limit : {"32767", "100", "1", "0", "-32768"}) {
    SCOPED_TRACE(std::string("release limit ") + limit);
    const outcome fits = runwordcount({std::to_string(peak), limit, input});
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(reported(fits.out, "peak live "), peak) << fits.out;
    EXPECT_EQ(fits.out.substr(0, fits.out.find("\narena")),
              measured.out.substr(0, measured.out.find("\narena")))
        << "the counts differ from the run in the largest arena";

    const outcome fatal = runwordcount({less, limit, input});
    EXPECT_EQ(fatal.status, 1);
    EXPECT_EQ(fatal.out, "");
    EXPECT_EQ(fatal.err, outofspaceerror + " gcstring(std::string_view)");

    const outcome thrown = runwordcount({"--throwing", less, limit, input});
    EXPECT_EQ(thrown.status, 1);
    const int live = reported(thrown.out, "live at the end ");
    EXPECT_GT(live, 0) << thrown.out;
    EXPECT_NE(thrown.err.find(": " + std::to_string(live) + " bytes used, " + std::to_string(live) +
                              " live; the heap is sound\n"),
              std::string::npos)
        << thrown.err;
  }
}

}  // namespace
