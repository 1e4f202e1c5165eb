// readme_test.cpp - what the README shows against the files and programs it shows.
//
// A newcomer copies the README's program and compares what it prints with the README's block,
// so each such block must be a file of the tree byte for byte, and the output shown after a
// program's source must be what the built program prints now.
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

}  // namespace
