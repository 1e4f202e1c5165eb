// testing.h - small helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gcheap.h"
#include "gcstring.h"
#include "gcswitch.h"
#include "linepair.h"

namespace testing_support {

// The text of a string, read through its cell as insertion reads it.
inline std::string textof(const gcstring& s) {
  std::ostringstream out;
  out << s;
  return out.str();
}

// The block a string's cell names now, and its count.
inline const unsigned char* blockof(const gcstring& s) { return s.cell()->object; }
inline std::int16_t countof(const gcstring& s) { return gcrefcount(blockof(s)); }

// The offset of a string's block in the arena.
inline std::ptrdiff_t offsetof_block(const gcstring& s) { return blockof(s) - gcstate().base; }

// A fresh object heap for each test, the driver's arena and release limit, given back
// afterwards, with a check of the heap and that the test left no cell behind. Tests that want
// other parameters call reset().
//
// With GCTEST_DEBUG=1 in the environment the fixture turns the heap's debug mode on for every
// heap it sets up; CTest runs the heap's and the strings' tests once that way and once without.
// A test that holds in one mode only, or whose figures depend on the mode, asks indebugmode().
class heaptest : public ::testing::Test {
 public:
  // Whether this run has the heap's debug mode on.
  static bool indebugmode() {
    const char* value = std::getenv("GCTEST_DEBUG");
    return value != nullptr && std::string_view(value) == "1";
  }

 protected:
  void SetUp() override {
    cells_before_ = gcheldcells();
    gcinit(linepair_arena, linepair_release_limit);
    gcsetdebug(indebugmode());
  }
  // Every test ends with the heap sound: by then all its strings are gone, so every block is
  // dead and no cell is in use for one. Debug mode goes off with the heap, so that whatever
  // runs next in the program starts from the heap's defaults.
  void TearDown() override {
    EXPECT_EQ(gccheck(), "");
    gcshutdown();
    gcsetdebug(false);
    EXPECT_EQ(gcheldcells(), cells_before_) << "a test left cells handed out";
  }
  static void reset(std::uint16_t capacity, std::int16_t release_limit) {
    gcshutdown();
    gcinit(capacity, release_limit);
    gcsetdebug(indebugmode());
  }

 private:
  std::uint32_t cells_before_ = 0;
};

// A heap test that makes blocks by hand, each with a cell of its own from the pool. Every cell
// still held is given back at the end, its block dying with it as a destruction would have it,
// so the arena is left sound for the check.
class heldcells : public heaptest {
 protected:
  void TearDown() override {
    letgoall();
    heaptest::TearDown();
  }

  // A cell from the pool, given back at the end of the test unless let go of earlier; null when
  // the pool refuses.
  gchandle* hold() {
    gchandle* cell = gccellget();
    if (cell != nullptr) held_.push_back(cell);
    return cell;
  }

  void letgo(gchandle* cell) {
    gccellput(cell);
    std::erase(held_, cell);
  }

  void letgoall() {
    for (gchandle* cell : held_) {
      if (cell->object != nullptr) gcsetrefcount(cell->object, 0);
      gccellput(cell);
    }
    held_.clear();
  }

 private:
  std::vector<gchandle*> held_;
};

// A directory of its own for one test, removed with everything in it afterwards.
class tempdir {
 public:
  tempdir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "linepair-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
  }
  ~tempdir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& name) const { return path_ + "/" + name; }

  // Writes `bytes` to the file `name` in the directory and returns its path.
  std::string write(const std::string& name, std::string_view bytes) const {
    std::ofstream out(at(name), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + at(name));
    return at(name);
  }

  std::string read(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

// What a child program left: its standard output and error, and its status.
struct outcome {
  std::string out;
  std::string err;
  int status;  // as childstatus gives it
};

// A child's status as the tests compare it: the status it exited with, or 1000 + the signal
// that ended it, so that no signal passes for an exit.
inline int childstatus(int wstatus) {
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 1000 + WTERMSIG(wstatus);
}

// Waits for the child `pid` to end, through interruptions; its status as childstatus gives it.
inline int waitchild(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0)
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  return childstatus(wstatus);
}

// The figure of the table row labelled `label`, or "" when there is no such row.
inline std::string figure(const std::string& table, const std::string& label) {
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = std::min(table.find('\n', at), table.size());
    const std::string line = table.substr(at, end - at);
    if (line.rfind(label + "  ", 0) == 0) return line.substr(line.rfind(' ') + 1);
    at = end + 1;
  }
  return "";
}

// The whole of a file, or an exception when it cannot be opened.
inline std::string readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `program` with `args` (its name excluded) in `dir`, so relative names resolve there;
// standard output goes to `stdoutpath` when given, else to a file that is read back, and
// standard error to a file that is read back.
inline outcome runin(const tempdir& dir, const char* program, const std::vector<std::string>& args,
                     const char* stdoutpath = nullptr) {
  std::vector<std::string> argvstore = {program};
  argvstore.insert(argvstore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argvstore.size() + 1);
  for (std::string& a : argvstore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string outpath = stdoutpath != nullptr ? stdoutpath : dir.at(".stdout");
  const std::string errpath = dir.at(".stderr");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    const int out = ::open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(121);
    ::execve(program, argv.data(), environ);
    ::_exit(124);
  }
  const int status = waitchild(pid);
  return {stdoutpath != nullptr ? "" : dir.read(".stdout"), dir.read(".stderr"), status};
}

// The fatal messages' fixed parts, byte for byte: the heap one ends with its newline; the arena
// one is followed directly by the failing operation's name.
inline const std::string outofheaperror = "Error:  Out of heap space\n";
inline const std::string outofspaceerror = "Error:  Out of gcobject space";

// Exactly these bytes on standard error, for death tests.
inline ::testing::Matcher<const std::string&> stderr_is(const std::string& bytes) {
  return ::testing::Eq(bytes);
}

// xmllint's verdict on the file `name` in `dir`: "" when it is well-formed XML, otherwise what
// xmllint said, or that it is not installed.
inline std::string xmlproblems(const tempdir& dir, const std::string& name) {
  for (const char* xmllint : {"/usr/bin/xmllint", "/usr/local/bin/xmllint"}) {
    if (::access(xmllint, X_OK) != 0) continue;
    const outcome got = runin(dir, xmllint, {"--noout", name});
    return got.status == 0 && got.err.empty() ? "" : "xmllint: " + got.err;
  }
  return "xmllint is not installed (Debian package libxml2-utils)";
}

// A text of `bytes` bytes or a little more, of lines from 0 to 99 letters, the same for the same
// `seed`.
inline std::string manylines(std::size_t bytes, std::uint32_t seed) {
  std::string text;
  std::uint32_t state = seed;
  while (text.size() < bytes) {
    state = state * 1103515245u + 12345u;
    const std::uint32_t length = (state >> 16) % 100;
    for (std::uint32_t i = 0; i < length; ++i) text += static_cast<char>('a' + (i + state) % 26);
    text += '\n';
  }
  return text;
}

}  // namespace testing_support
