// linepair_test.cpp - the linepair program from the outside, and its driver run in-process.
//
// The end-to-end tests write their input files into a fresh directory, run the built program
// there with its standard output and error sent to files, and compare the report with the two
// free-memory counts and the elapsed seconds masked as F0, F1 and E. The counts are checked on
// their own: decimal, multiples of 16, and the second lower than the first by the arena at least.
//
// Under the sanitizers the children inherit ASAN_OPTIONS and UBSAN_OPTIONS from CTest, so a
// sanitizer report in the program shows here as an unexpected exit status.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "linepair.h"
#include "pfstreams.h"
#include "pfswitch.h"
#include "report.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

// ---------------------------------------------------------------------------------------------
// Running the program.

enum class stdoutto { file, devfull, closed };

struct invocation {
  std::vector<std::string> args;  // the argument vector, program name first
  bool noargv = false;            // run with argv = {NULL}
  stdoutto out = stdoutto::file;
  std::uint64_t addresslimit = 0;      // RLIMIT_AS for the child, 0 to leave it alone
  std::uint64_t stacklimit = 0;        // RLIMIT_STACK for the child, 0 to leave it alone
  bool unprivileged = false;           // when the tests run as root, run the program as nobody
  const char* program = LINEPAIR_EXE;  // the executable run, linepair unless told otherwise
};

// The user and group nobody, whom a child of a test run as root becomes to lose the power to
// open any file whatever its mode.
constexpr uid_t nobodyid = 65534;

// In a forked child: drops every group and becomes nobody when the process is root. False when
// the system refuses.
bool becomenobody() {
  if (::geteuid() != 0) return true;
  return ::setgroups(0, nullptr) == 0 && ::setgid(nobodyid) == 0 && ::setuid(nobodyid) == 0;
}

// The program as nobody may run it: a copy of the built one in `dir`, whose own directories
// nobody may not be able to enter (a checkout under a private home, say).
std::string unprivilegedcopy(const tempdir& dir) {
  std::string copy = dir.at(".linepair");
  std::filesystem::copy_file(LINEPAIR_EXE, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  return copy;
}

// In a forked child: enters `dir`, so that relative file names resolve there, sends standard
// error to the file `.stderr` in it and runs `program` with `argv`, or, as nobody when
// `unprivileged`, linepair from the copy unprivilegedcopy() made (the files the test reads back
// are opened before that).
[[noreturn]] void execprogram(const tempdir& dir, char** argv, bool unprivileged = false,
                              const char* program = LINEPAIR_EXE) {
  if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
  const int err = ::open(dir.at(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (err < 0 || ::dup2(err, 2) < 0) ::_exit(121);
  ::close(err);
  if (unprivileged && !becomenobody()) ::_exit(125);
  ::execve(unprivileged ? dir.at(".linepair").c_str() : program, argv, environ);
  ::_exit(124);
}

// Runs the program in `dir`, so that relative file names resolve there.
outcome run(const tempdir& dir, const invocation& how) {
  const std::string outpath = dir.at(".stdout");
  std::vector<std::string> args = how.args;
  std::vector<char*> argv;
  if (!how.noargv)
    for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (how.unprivileged) unprivilegedcopy(dir);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: "s + std::strerror(errno));
  if (pid == 0) {
    if (how.out == stdoutto::closed) {
      ::close(1);
    } else {
      const int out = how.out == stdoutto::file
                          ? ::open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                          : ::open("/dev/full", O_WRONLY);
      if (out < 0 || ::dup2(out, 1) < 0) ::_exit(122);
      ::close(out);
    }
    if (how.addresslimit != 0) {
      const rlimit limit{how.addresslimit, how.addresslimit};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(123);
    }
    if (how.stacklimit != 0) {
      const rlimit limit{how.stacklimit, how.stacklimit};
      if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(123);
    }
    execprogram(dir, argv.data(), how.unprivileged, how.program);
  }
  outcome result;
  result.status = waitchild(pid);
  result.out = how.out == stdoutto::file ? dir.read(".stdout") : "";
  result.err = dir.read(".stderr");
  return result;
}

// The program on one file name, relative to `dir`.
outcome runon(const tempdir& dir, const std::string& name, std::uint64_t addresslimit = 0) {
  return run(dir, {.args = {"linepair", name}, .addresslimit = addresslimit});
}

// A file descriptor of the test's own, closed when it goes out of scope.
class ownedfd {
 public:
  explicit ownedfd(int fd = -1) : fd_(fd) {}
  ~ownedfd() { reset(); }
  ownedfd(const ownedfd&) = delete;
  ownedfd& operator=(const ownedfd&) = delete;

  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// How long a read of the terminal waits for the program before giving up. This only keeps a
// broken build from hanging the suite; nothing here depends on how fast the program is.
constexpr std::chrono::seconds hangguard{20};

// The program run in `dir` with its standard output on the slave side of a pseudo-terminal in
// raw mode (no "\n" to "\r\n" translation) and its standard error in a file, as run() does.
// The test keeps the master side and reads it while the program runs. A child still running
// when this goes away, because a check ended the test early, is killed and reaped.
class terminalrun {
 public:
  terminalrun(const tempdir& dir, std::vector<std::string> args) : dir_(dir) {
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty: "s + std::strerror(errno));
    master_.reset(master);
    ownedfd slaveside(slave);
    if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0)
      throw std::runtime_error("fcntl: "s + std::strerror(errno));
    termios mode{};
    if (::tcgetattr(slave, &mode) != 0)
      throw std::runtime_error("tcgetattr: "s + std::strerror(errno));
    ::cfmakeraw(&mode);
    if (::tcsetattr(slave, TCSANOW, &mode) != 0)
      throw std::runtime_error("tcsetattr: "s + std::strerror(errno));

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: "s + std::strerror(errno));
    if (pid_ == 0) {
      if (::dup2(slave, 1) < 0) ::_exit(122);
      ::close(slave);
      execprogram(dir, argv.data());
    }
    // slaveside closes the parent's copy here, so that the terminal ends with the child.
  }

  // A waitpid that fails here, after the kill, means the harness has lost its child: the test
  // binary ends through std::terminate, which is what a destructor that throws does.
  // NOLINTNEXTLINE(bugprone-exception-escape): ending the run is the intended outcome
  ~terminalrun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitforchild();
    }
  }

  terminalrun(const terminalrun&) = delete;
  terminalrun& operator=(const terminalrun&) = delete;

  // Reads the terminal until what it has delivered so far contains `text`. False when the
  // terminal ends first, or the hang guard runs out.
  bool readuntil(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + hangguard;
    while (out_.find(text) == std::string::npos)
      if (!readsome(deadline)) return false;
    return true;
  }

  // Reads the terminal until it ends, which is when the child has closed its side: on Linux a
  // read of the master then fails with EIO. False when the hang guard runs out first.
  bool readtoend() {
    const auto deadline = std::chrono::steady_clock::now() + hangguard;
    while (readsome(deadline)) {
    }
    return ended_;
  }

  // Reaps the child: its exit status, or 1000 + the signal that ended it.
  int wait() { return waitforchild(); }

  const std::string& out() const { return out_; }
  std::string err() const { return dir_.read(".stderr"); }

 private:
  // One read of the master; false when the terminal has ended or the deadline has passed.
  bool readsome(std::chrono::steady_clock::time_point deadline) {
    if (ended_) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw std::runtime_error("poll: "s + std::strerror(errno));
      if (ready == 0) return false;
      char chunk[4096];
      const ssize_t n = ::read(master_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EIO) throw std::runtime_error("read: "s + std::strerror(errno));
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      out_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int waitforchild() {
    const int status = waitchild(pid_);
    pid_ = -1;
    return status;
  }

  const tempdir& dir_;
  ownedfd master_;
  pid_t pid_ = -1;
  std::string out_;
  bool ended_ = false;
};

// Writes all of `bytes` to `fd`.
void writeall(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("write: "s + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------------------------------------
// End to end.

enum class fixture { file, none };

struct filecase {
  const char* why;
  std::string arg;    // the file name given to the program
  fixture kind;       // what the test puts at that name
  std::string input;  // the file's bytes, for fixture::file
  std::string out;    // standard output, masked
  std::string err;    // standard error
  int status;
};

// Why: every input shape the line rule and the text-mode rules treat differently, and each way
// the file can be unusable, gives exactly its report, message and status.
TEST(linepair_program, WritesTheReportForEachKindOfFile) {
  const std::string l300 = letters(300);
  const std::string l254 = letters(254);
  const std::string l255 = letters(255);
  std::string cronly;
  for (int i = 0; i < 30; ++i) cronly += letters(10, static_cast<std::size_t>(i)) + "\r";
  const std::string cronlyjoined = delivered(cronly);

  const std::vector<filecase> cases = {
      {"empty file: one pass of two empty lines", "empty.txt", fixture::file, "", framed(" EOS\n"),
       "", 0},
      {"whitespace only reads as empty", "blank.txt", fixture::file, " \n\t\n  \v\f\n\n",
       framed(" EOS\n"), "", 0},
      {"one line", "one.txt", fixture::file, "alpha\n", framed("alpha EOS\n"), "", 0},
      {"three lines: the last pass has an empty second", "three.txt", fixture::file,
       "alpha\nbeta\ngamma\n", framed("alpha betaEOS\ngamma EOS\n"), "", 0},
      {"four lines", "four.txt", fixture::file, "alpha\nbeta\ngamma\ndelta\n",
       framed("alpha betaEOS\ngamma deltaEOS\n"), "", 0},
      {"last line without a line end", "noeol.txt", fixture::file, "alpha\nbeta\ngamma",
       framed("alpha betaEOS\ngamma EOS\n"), "", 0},
      {"blank line skipped, trailing blanks kept", "trailing.txt", fixture::file,
       "alpha\n\nbeta  \n", framed("alpha beta  EOS\n"), "", 0},
      {"leading whitespace and blank lines skipped, inner blanks kept", "leading.txt",
       fixture::file, "  \talpha one\n\n \n\v\f   beta two\n", framed("alpha one beta twoEOS\n"),
       "", 0},
      {"blank lines after the last line make no extra pass", "tail.txt", fixture::file,
       "alpha\nbeta\n\n\n  \n\t\n", framed("alpha betaEOS\n"), "", 0},
      {"300 letters split at 254, then beta opens the next pass", "long.txt", fixture::file,
       l300 + "\nbeta\n", framed(l300.substr(0, 254) + " " + l300.substr(254) + "EOS\nbeta EOS\n"),
       "", 0},
      {"exactly 254 letters pair with the next line", "l254.txt", fixture::file, l254 + "\nbeta\n",
       framed(l254 + " betaEOS\n"), "", 0},
      {"255 letters: the last letter is a line of its own", "l255.txt", fixture::file,
       l255 + "\nbeta\n", framed(l254 + " " + l255.substr(254) + "EOS\nbeta EOS\n"), "", 0},
      {"254 letters and a blank: the blank is skipped", "l254b.txt", fixture::file,
       l254 + " \nbeta\n", framed(l254 + " betaEOS\n"), "", 0},
      {"CR LF line ends read as LF", "crlf.txt", fixture::file, "alpha\r\nbeta\r\ngamma\r\n",
       framed("alpha betaEOS\ngamma EOS\n"), "", 0},
      {"CR inside a line is dropped", "innercr.txt", fixture::file, "al\rpha\nbe\r\rta\r\n",
       framed("alpha betaEOS\n"), "", 0},
      {"CR-only line ends give one long line, split at 254", "cronly.txt", fixture::file, cronly,
       framed(cronlyjoined.substr(0, 254) + " " + cronlyjoined.substr(254) + "EOS\n"), "", 0},
      {"0x1A ends the line and the input where it stands", "eof1a.txt", fixture::file,
       "alpha\nbe\x1A"
       "ta\ngamma\ndelta\n",
       framed("alpha beEOS\n"), "", 0},
      {"0x1A first: nothing is read", "first1a.txt", fixture::file,
       "\x1A"
       "alpha\nbeta\n",
       framed(" EOS\n"), "", 0},
      {"NUL ends a line's text, the rest of the line is lost", "nul.txt", fixture::file,
       "al\0pha\nbeta\n"s, framed("al betaEOS\n"), "", 0},
      {"NUL first in a line gives an empty line", "nulfirst.txt", fixture::file,
       "\0alpha\nbeta\ngamma\n"s, framed(" betaEOS\ngamma EOS\n"), "", 0},
      {"bytes above 0x7F are text, not whitespace", "high.txt", fixture::file,
       "\xA0\xC3\xA9t\xE9\nb\xFF\n",
       framed("\xA0\xC3\xA9t\xE9 b\xFF"
              "EOS\n"),
       "", 0},
      {"the file name is written unchanged", "./sub/../no such file", fixture::none, "",
       "F0\nCannot find, open or use file ./sub/../no such file", "", 254},
      {"a read error completes the report, then says so", "/proc/self/mem", fixture::none, "",
       framed(" EOS\n"), "Error:  Cannot read file /proc/self/mem: Input/output error\n", 1},
  };
  for (const filecase& c : cases) {
    SCOPED_TRACE(c.why);
    tempdir dir;
    if (c.kind == fixture::file) dir.write(c.arg, c.input);
    const outcome got = runon(dir, c.arg);
    const report r = readreport(got.out);
    EXPECT_EQ(r.masked, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
    if (c.status == 254 && r.f0) {
      EXPECT_EQ(*r.f0 % 16, 0u);
    }
    if (c.status != 254) expectcounts(r);
    // The model the large-input tests rely on agrees with every row spelled out here.
    if (c.kind == fixture::file) {
      EXPECT_EQ(framed(pairsof(c.input)), c.out);
    }
  }
}

// Why: a command line without exactly one file name is refused with the usage text alone,
// naming the program as argv[0] gives it, and nothing at all when there is no argv[0].
TEST(linepair_program, RefusesAWrongCommandLine) {
  struct row {
    const char* why;
    invocation how;
    std::string out;
  };
  const std::vector<row> rows = {
      {"no file name", {.args = {"linepair"}}, "Usage: linepair filename"},
      {"two file names", {.args = {"./bin/lp", "a.txt", "b.txt"}}, "Usage: ./bin/lp filename"},
      {"three file names", {.args = {"lp", "a", "b", "c"}}, "Usage: lp filename"},
      {"an empty argument vector", {.args = {}, .noargv = true}, "Usage:  filename"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    tempdir dir;
    dir.write("a.txt", "alpha\n");
    const outcome got = run(dir, r.how);
    EXPECT_EQ(got.out, r.out);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.status, 255);
  }
}

// Why: on a terminal each line of the report must appear as soon as it is written, not when
// the program exits. The input is a FIFO the test keeps open, so the first pass's line can only
// reach the terminal while the program still waits for the rest of its input.
TEST(linepair_program, TerminalGetsEachLineBeforeTheInputEnds) {
  tempdir dir;
  const std::string fifo = dir.at("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  // A reader of the test's own, which never reads: the write end then opens without waiting
  // for the program, and a write cannot fail for want of a reader if the program dies early.
  // Neither end reaches the child, which must see the input end when the test closes it.
  const ownedfd keepreader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(keepreader.get(), 0) << std::strerror(errno);
  ownedfd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(writer.get(), 0) << std::strerror(errno);
  writeall(writer.get(), "alpha\nbeta\ngamma\n");

  terminalrun child(dir, {"linepair", "in.fifo"});
  // The first pass has its two lines; the second waits for more input after "gamma".
  ASSERT_TRUE(child.readuntil("alpha betaEOS\n"))
      << "the first pass's line did not reach the terminal while the input was open; got: "
      << child.out();
  EXPECT_EQ(readreport(child.out()).masked, "F0\nalpha betaEOS\n");

  writeall(writer.get(), "delta\n");
  writer.reset();
  ASSERT_TRUE(child.readtoend()) << "the terminal did not end; got: " << child.out();
  const int status = child.wait();
  const report r = readreport(child.out());
  EXPECT_EQ(r.masked, framed("alpha betaEOS\ngamma deltaEOS\n"));
  EXPECT_EQ(child.err(), "");
  EXPECT_EQ(status, 0);
  expectcounts(r);
}

// Why: a non-blocking standard output refuses writes with EAGAIN while its reader lags; that is
// no error, so the program must wait and deliver every byte of the report with status 0. The
// test reads nothing until the pipe is full to its last page and has stayed so for a while: the
// program's writes are 64 KiB each, so by then one of them has been refused.
TEST(linepair_program, NonBlockingOutputToASlowReaderGetsTheWholeReport) {
  lcg gen{11};
  std::string input;
  while (input.size() < 700000) input += letters(1 + gen.next(120), gen.next(26)) + "\n";
  tempdir dir;
  dir.write("in.txt", input);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
  ownedfd reader(ends[0]);
  ownedfd writer(ends[1]);
  // The flag belongs to the open pipe, which the child's standard output shares.
  ASSERT_EQ(::fcntl(writer.get(), F_SETFL, O_NONBLOCK), 0) << std::strerror(errno);
  std::string program = "linepair";
  std::string name = "in.txt";
  char* argv[] = {program.data(), name.data(), nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    if (::dup2(writer.get(), 1) < 0) ::_exit(122);
    execprogram(dir, argv);
  }
  writer.reset();
  const int capacity = ::fcntl(reader.get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0) << std::strerror(errno);
  const auto giveup = std::chrono::steady_clock::now() + hangguard;
  int queued = 0;
  for (int steady = 0; steady < 50 && std::chrono::steady_clock::now() < giveup;) {
    ::usleep(1000);
    int now = 0;
    if (::ioctl(reader.get(), FIONREAD, &now) != 0) break;
    steady = now == queued && now > capacity - 4096 ? steady + 1 : 0;
    queued = now;
  }
  EXPECT_GT(queued, capacity - 4096) << "the pipe never filled";
  std::string out;
  char buffer[65536];
  for (;;) {
    pollfd ready{reader.get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(hangguard.count()) * 1000) <= 0) break;
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // A program that hangs is ended, so that the check below fails instead of the whole suite.
  int wstatus = 0;
  if (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
  }
  const int status = childstatus(wstatus);
  const report r = readreport(out);
  EXPECT_TRUE(r.masked == framed(pairsof(input)))
      << firstdifference(r.masked, framed(pairsof(input)));
  EXPECT_EQ(dir.read(".stderr"), "");
  EXPECT_EQ(status, 0);
  expectcounts(r);
}

// Why: CR LF line ends give the same report as LF alone, also where a CR LF pair straddles a
// 64 KiB block of the input, or a CR opens a block.
TEST(linepair_program, CrLfFileLongerThanABlockReadsAsItsLfVersion) {
  const std::vector<std::size_t> crat = {65535, 131072, 196607};  // where a line's CR must fall
  lcg gen{7};
  std::string crlf;
  std::size_t target = 0;
  while (crlf.size() < 230000) {
    std::string line = letters(1 + gen.next(200), gen.next(26));
    if (gen.next(5) == 0) {
      const auto at =
          static_cast<std::ptrdiff_t>(gen.next(static_cast<std::uint32_t>(line.size())));
      line.insert(line.begin() + at, ' ');
    }
    if (target < crat.size() && crlf.size() + line.size() + 3 >= crat[target])
      line = letters(crat[target++] - crlf.size());
    crlf += line + "\r\n";
  }
  for (std::size_t at : crat) {
    ASSERT_EQ(crlf[at], '\r') << at;
    ASSERT_EQ(crlf[at + 1], '\n') << at;
  }
  const std::string lf = delivered(crlf);

  tempdir dir;
  dir.write("crlf.txt", crlf);
  dir.write("lf.txt", lf);
  const outcome fromcrlf = runon(dir, "crlf.txt");
  const outcome fromlf = runon(dir, "lf.txt");
  const report rcrlf = readreport(fromcrlf.out);
  const report rlf = readreport(fromlf.out);
  EXPECT_EQ(rcrlf.masked, rlf.masked);
  EXPECT_EQ(rlf.masked, framed(pairsof(lf)));
  EXPECT_EQ(fromcrlf.err, "");
  EXPECT_EQ(fromcrlf.status, 0);
  EXPECT_EQ(fromlf.status, 0);
  expectcounts(rcrlf);
}

// Why: 30000 lines of assorted lengths fill the 5000-byte arena again and again and pass the
// 12000-release limit many times; every compaction must leave every line's text intact.
TEST(linepair_program, ManyLinesSurviveEveryCompaction) {
  lcg gen{2024};
  std::string input;
  for (int i = 0; i < 30000; ++i) {
    const std::uint32_t kind = gen.next(20);
    if (kind == 0) input += "\n";     // a blank line
    if (kind == 1) input += "   \t";  // leading whitespace
    const std::size_t length = kind == 2 ? 200 + gen.next(120) : gen.next(60);
    input += letters(length, gen.next(26));
    if (kind == 3) input += "  ";  // trailing blanks
    input += "\n";
  }
  tempdir dir;
  dir.write("many.txt", input);
  const outcome got = runon(dir, "many.txt");
  const report r = readreport(got.out);
  const std::string expected = framed(pairsof(input));
  EXPECT_TRUE(r.masked == expected) << firstdifference(r.masked, expected);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  expectcounts(r);

  // Memory is flat: the run took from the general-purpose heap what a one-line run takes.
  dir.write("one.txt", "alpha\n");
  const report one = readreport(runon(dir, "one.txt").out);
  ASSERT_TRUE(one.f0 && one.f1 && r.f0 && r.f1);
  EXPECT_EQ(*r.f0 - *r.f1, *one.f0 - *one.f1);
}

// Under the sanitizers no address-space limit can be tested: AddressSanitizer reserves terabytes
// of address space for its shadow memory before main, and under a limit of a few hundred MiB
// that reservation fails and the runtime aborts the program ("ReserveShadowMemoryRange failed").
// The two tests of such limits say so and are skipped there.
#ifdef LINEPAIR_SANITIZED
constexpr const char* noaddresslimit =
    "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif

// Why: F0 measures the memory really left to the process: under a 256 MiB address-space limit
// it is at most that, and not some fixed or unrelated figure.
TEST(linepair_program, FreeMemoryFollowsTheAddressSpaceLimit) {
#ifdef LINEPAIR_SANITIZED
  GTEST_SKIP() << noaddresslimit;
#else
  constexpr std::uint64_t memorylimit = 256u << 20;
  tempdir dir;
  dir.write("in.txt", "alpha\nbeta\n");
  const outcome got = runon(dir, "in.txt", memorylimit);
  const report r = readreport(got.out);
  EXPECT_EQ(r.masked, framed("alpha betaEOS\n"));
  EXPECT_EQ(got.status, 0);
  ASSERT_TRUE(r.f0.has_value());
  EXPECT_LE(*r.f0, memorylimit);
  EXPECT_GT(*r.f0, 200u << 20);
  expectcounts(r);
#endif
}

// How a run under an address-space limit ended.
enum class limited { notstarted, outofheap, complete, broken };

// Why: whatever the address space, the program either cannot start at all, or completes, or
// runs out of heap with the heap message and status 1 after its first count and whole lines of
// the report; never an abort, a signal, an uncaught std::bad_alloc or a success without its
// report. Under the lowest limits the process fails before main, in the dynamic loader or the
// libraries' start-up, whose exits and messages are theirs and differ between machines; so
// whether a process linked like linepair reaches main is asked of the start-up probe
// (tests/startprobe.cpp), whose start-up needs at least linepair's. The lowest limit at which the
// probe reaches main is found first, by bisection; the sweep starts a little below it and is
// widened upwards until it ends with complete runs, so no build's or machine's window is written
// in here.
TEST(linepair_program, EveryAddressSpaceLimitStartsCompletesOrRunsOutCleanly) {
#ifdef LINEPAIR_SANITIZED
  GTEST_SKIP() << noaddresslimit;
#else
  constexpr std::uint64_t kib = 1024;
  constexpr std::uint64_t mib = 1024 * kib;
  constexpr std::uint64_t stepbytes = 4 * kib;
  constexpr std::uint64_t belowstart = 64 * kib;  // swept under the probe's lowest start
  constexpr std::uint64_t widenby = mib;
  constexpr std::uint64_t floorbytes = mib;  // under it, execve itself may fail late
  constexpr std::uint64_t ceilingbytes = 64 * mib;
  const std::string input = "alpha\nbeta\ngamma\ndelta\nepsilon\n";
  const std::string complete = framed(pairsof(input));
  tempdir dir;
  dir.write("in.txt", input);

  // The probe is run with linepair's arguments, in the same directory and environment, so that
  // the kernel lays out the same start-up stack for both.
  const auto runat = [&](const char* program, std::uint64_t limit) {
    return run(dir, {.args = {"linepair", "in.txt"}, .addresslimit = limit, .program = program});
  };
  // Only the probe's main writes its line, and it exits 0 only when the line was written.
  const auto probestarts = [&](std::uint64_t limit) {
    const outcome got = runat(LINEPAIR_STARTPROBE_EXE, limit);
    return got.status == 0 && got.out == "main\n" && got.err.empty();
  };

  // A run that cannot start leaves no output and exits with a failure status: the loader's, or
  // execprogram's 124 for a refused execve. Such a run counts as not started only where the
  // probe, run next under the same limit, does not reach main either; a signal, an abort or a
  // success never does, whatever the limit.
  const auto classify = [&](const outcome& got, std::uint64_t limit) {
    const report r = readreport(got.out);
    if (got.status == 0 && got.err.empty() && r.masked == complete && r.f1.has_value())
      return limited::complete;
    if (got.status == 1 && got.err == outofheaperror && r.masked.starts_with("F0\n") &&
        complete.starts_with(r.masked) && r.masked.back() == '\n')
      return limited::outofheap;
    if (got.out.empty() && got.status != 0 && got.status < 1000 && !probestarts(limit))
      return limited::notstarted;
    return limited::broken;
  };
  const auto at = [&](std::uint64_t limit) { return classify(runat(LINEPAIR_EXE, limit), limit); };

  // The lowest limit, to a step, at which the probe reaches main.
  ASSERT_FALSE(probestarts(floorbytes))
      << "the probe reached main under " << floorbytes / kib << " KiB of address space";
  ASSERT_TRUE(probestarts(ceilingbytes))
      << "the probe did not reach main under " << ceilingbytes / kib << " KiB of address space";
  std::uint64_t fails = floorbytes;
  std::uint64_t starts = ceilingbytes;
  while (starts - fails > stepbytes) {
    const std::uint64_t middle = fails + (starts - fails) / stepbytes / 2 * stepbytes;
    (probestarts(middle) ? starts : fails) = middle;
  }

  const std::uint64_t lowest = std::max(floorbytes, starts - belowstart);
  std::uint64_t highest = starts + widenby;
  while (highest < ceilingbytes && at(highest) != limited::complete) highest += widenby;

  std::size_t runs = 0;
  std::size_t outofheap = 0;
  std::size_t notstarted = 0;
  std::uint64_t firstoutofheap = 0;
  std::uint64_t lastoutofheap = 0;
  std::uint64_t firstcomplete = 0;
  limited last = limited::broken;
  for (std::uint64_t limit = lowest; limit <= highest; limit += stepbytes) {
    SCOPED_TRACE("an address-space limit of " + std::to_string(limit / kib) + " KiB");
    const outcome got = runat(LINEPAIR_EXE, limit);
    last = classify(got, limit);
    ++runs;
    if (last == limited::broken) {
      const report r = readreport(got.out);
      ADD_FAILURE() << "status " << got.status << "\nstandard error: " << got.err
                    << "\nstandard output, masked: " << r.masked;
      break;
    }
    if (last == limited::notstarted) ++notstarted;
    if (last == limited::outofheap) {
      if (outofheap++ == 0) firstoutofheap = limit;
      lastoutofheap = limit;
    }
    if (last == limited::complete) {
      if (firstcomplete == 0) firstcomplete = limit;
      expectcounts(readreport(got.out));
    }
  }
  EXPECT_GT(notstarted, 0u) << "every limit from " << lowest / kib << " KiB let the program start";
  EXPECT_GT(outofheap, 0u) << "no limit left the program short of heap";
  EXPECT_EQ(last, limited::complete) << "the sweep did not end in complete runs";
  std::cout << "[ sweep    ] the start-up probe reaches main from " << starts / kib
            << " KiB; address-space limits " << lowest / kib << " to " << highest / kib
            << " KiB in steps of " << stepbytes / kib << " KiB: " << notstarted
            << " did not start, " << outofheap << " ran out of heap (from " << firstoutofheap / kib
            << " to " << lastoutofheap / kib << " KiB), the first complete at "
            << firstcomplete / kib << " KiB, " << runs << " runs checked\n";
  ::testing::Test::RecordProperty("probestartskib", std::to_string(starts / kib));
  ::testing::Test::RecordProperty("outofheapfromkib", std::to_string(firstoutofheap / kib));
  ::testing::Test::RecordProperty("outofheaptokib", std::to_string(lastoutofheap / kib));
#endif
}

// Why: the program needs little stack: the free-memory measure reads its files through a small
// buffer and nothing it does recurses, so it completes under a 24 KiB stack limit, under the
// sanitizers too, whose runtime starts on that stack and whose frames are larger.
TEST(linepair_program, CompletesOnASmallStack) {
  constexpr std::uint64_t stackbytes = std::uint64_t{24} * 1024;
  const std::string input = "  alpha\r\nbeta  \n\n" + letters(300) + "\ngamma\n";
  tempdir dir;
  dir.write("in.txt", input);
  const outcome got = run(dir, {.args = {"linepair", "in.txt"}, .stacklimit = stackbytes});
  const report r = readreport(got.out);
  EXPECT_EQ(r.masked, framed(pairsof(input)));
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
  expectcounts(r);
}

// ---------------------------------------------------------------------------------------------
// Faults from outside: each kind of input crossed with each place standard output can go.

enum class source { file, fifo, unreadable, directory, missing, devnull };

struct sourcerow {
  const char* name;  // names the test
  source from;
  const char* arg;  // the file name given to the program
};

// What a failure shows for the parameter.
void PrintTo(const sourcerow& row, std::ostream* os) { *os << row.name; }

// A process of the test's own that opens a FIFO for writing, writes `bytes` into it and closes
// it, as the producer at the other end of a pipe does. It is killed and reaped when this goes
// away, so that a program that never opens the FIFO cannot leave it waiting.
class fifowriter {
 public:
  fifowriter(const std::string& path, std::string_view bytes) : pid_(::fork()) {
    if (pid_ < 0) throw std::runtime_error("fork: "s + std::strerror(errno));
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY);
      if (fd < 0) ::_exit(1);
      try {
        writeall(fd, bytes);
      } catch (const std::exception&) {
        ::_exit(2);
      }
      ::_exit(::close(fd) == 0 ? 0 : 3);
    }
  }
  ~fifowriter() {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  fifowriter(const fifowriter&) = delete;
  fifowriter& operator=(const fifowriter&) = delete;

 private:
  pid_t pid_;
};

// Why a file of mode 000 in a directory like `dir` cannot be kept from the program here, or ""
// when it can. The program runs as nobody when the tests run as root; nobody must be able to run
// it and to open a readable file in the directory, so that only the mode keeps it out.
std::string whyunreadablecannotbemade(const tempdir& dir) {
  const std::string program = unprivilegedcopy(dir);
  dir.write("readable.txt", "alpha\n");
  dir.write("locked.txt", "alpha\n");
  std::filesystem::permissions(dir.at("readable.txt"), std::filesystem::perms(0644));
  std::filesystem::permissions(dir.at("locked.txt"), std::filesystem::perms::none);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: "s + std::strerror(errno));
  if (pid == 0) {
    if (!becomenobody()) ::_exit(1);
    if (::access(program.c_str(), X_OK) != 0) ::_exit(2);
    if (::chdir(dir.path().c_str()) != 0 || ::open("readable.txt", O_RDONLY) < 0) ::_exit(3);
    ::_exit(::open("locked.txt", O_RDONLY) >= 0 ? 4 : errno == EACCES ? 0 : 5);
  }
  switch (waitchild(pid)) {
    case 0:
      return "";
    case 1:
      return "the tests run as root and cannot become nobody (uid and gid 65534)";
    case 2:
      return "nobody may not run " + program;
    case 3:
      return "nobody cannot open a readable file in " + dir.path();
    case 4:
      return "a file of mode 000 can still be opened: the tests hold a capability over file modes";
    case 5:
      return "opening a file of mode 000 fails, but not with EACCES";
    default:
      return "the probe child ended abnormally";
  }
}

class linepairfaults : public ::testing::TestWithParam<sourcerow> {};

// Why: whatever the input and wherever standard output goes, the run ends with the status and
// message of what went wrong, and never with status 0 when any of the report was lost. A full
// device or a closed descriptor gives status 1 and says why once, whether the write fails at the
// end or while the 64 KiB buffer fills during the 1 MiB run. An input that cannot be opened ends
// the run with 254 before the report, whether or not that message itself could be written. An
// input that opens, a FIFO or /dev/null alike, reads as the model says, binary bytes included.
TEST_P(linepairfaults, EndsWithTheStatusOfWhatWentWrong) {
  const source from = GetParam().from;
  const bool opens = from == source::file || from == source::fifo || from == source::devnull;
  const bool hascontent =
      from == source::file || from == source::fifo || from == source::unreadable;
  const std::string name = GetParam().arg;
  if (from == source::unreadable) {
    const tempdir probe;
    const std::string why = whyunreadablecannotbemade(probe);
    if (!why.empty()) GTEST_SKIP() << why;
  }

  struct contentrow {
    const char* why;
    std::string bytes;
  };
  std::vector<contentrow> contents = {{"no content", ""}};
  if (hascontent) {
    std::string mib;
    lcg gen{99};
    while (mib.size() < (std::size_t{1} << 20))
      mib += letters(gen.next(400), gen.next(26)) + (gen.next(4) == 0 ? "\r\n" : "\n");
    mib.resize(std::size_t{1} << 20);
    // Every byte value eight times, in a fixed shuffled order.
    std::string binary;
    for (int copy = 0; copy < 8; ++copy)
      for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
    for (std::size_t i = binary.size() - 1; i > 0; --i)
      std::swap(binary[i], binary[gen.next(static_cast<std::uint32_t>(i + 1))]);
    contents = {{"0 lines", ""},
                {"1 line", "alpha\n"},
                {"2 lines", "alpha\nbeta\n"},
                {"3 lines", "alpha\nbeta\ngamma\n"},
                {"1 MiB", mib},
                {"binary bytes", binary}};
  }
  struct sinkrow {
    const char* why;
    stdoutto out;
    int lost;  // the errno of the write that fails there, 0 when the report is kept
  };
  const std::vector<sinkrow> sinks = {{"standard output to a file", stdoutto::file, 0},
                                      {"standard output to /dev/full", stdoutto::devfull, ENOSPC},
                                      {"standard output closed", stdoutto::closed, EBADF}};

  for (const contentrow& c : contents) {
    for (const sinkrow& sink : sinks) {
      SCOPED_TRACE(c.why + ", "s + sink.why);
      tempdir dir;
      std::optional<fifowriter> writer;
      if (from == source::file || from == source::unreadable) dir.write(name, c.bytes);
      if (from == source::unreadable) {
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        std::filesystem::permissions(dir.at(name), std::filesystem::perms::none);
      }
      if (from == source::directory) std::filesystem::create_directory(dir.at(name));
      if (from == source::fifo) {
        ASSERT_EQ(::mkfifo(dir.at(name).c_str(), 0600), 0) << std::strerror(errno);
        writer.emplace(dir.at(name), c.bytes);
      }
      const outcome got = run(dir, {.args = {"linepair", name},
                                    .out = sink.out,
                                    .unprivileged = from == source::unreadable});

      struct expected {
        int status;
        std::string err;
        std::string out;  // masked, when standard output goes to a file
      };
      // Failing to open ends the run before the report; otherwise a lost write decides.
      expected want{0, "", framed(pairsof(c.bytes))};
      if (sink.lost != 0)
        want = {1, "Error:  Cannot write standard output: "s + std::strerror(sink.lost) + "\n", ""};
      if (!opens) want = {254, "", "F0\nCannot find, open or use file " + name};
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.err, want.err);
      if (sink.out != stdoutto::file) continue;
      const report r = readreport(got.out);
      EXPECT_TRUE(r.masked == want.out) << firstdifference(r.masked, want.out);
      if (want.status == 0) expectcounts(r);
      if (want.status == 254) {
        ASSERT_TRUE(r.f0.has_value());
        EXPECT_EQ(*r.f0 % 16, 0u);
      }
    }
  }
}

const sourcerow sourcerows[] = {
    {"regularfile", source::file, "in.txt"},           {"fifo", source::fifo, "in.fifo"},
    {"mode000file", source::unreadable, "locked.txt"}, {"directory", source::directory, "adir"},
    {"missingfile", source::missing, "missing.txt"},   {"devnull", source::devnull, "/dev/null"},
};

INSTANTIATE_TEST_SUITE_P(inputs, linepairfaults, ::testing::ValuesIn(sourcerows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Where standard output goes: an output lost for good, and the input file itself.

// The program run in `dir` with standard output on the test's descriptor `out` and with SIGPIPE
// ignored when `ignorepipe`; standard error goes to a file, as run() sends it. A child still
// running once the hang guard has passed is killed, and its status is then 1000 + SIGKILL: a run
// that would never end fails the test instead of hanging the suite.
outcome runonto(const tempdir& dir, std::vector<std::string> args, int out, bool ignorepipe) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: "s + std::strerror(errno));
  if (pid == 0) {
    if (::dup2(out, 1) < 0) ::_exit(122);
    if (ignorepipe && ::signal(SIGPIPE, SIG_IGN) == SIG_ERR) ::_exit(123);
    execprogram(dir, argv.data());
  }
  const auto deadline = std::chrono::steady_clock::now() + hangguard;
  int wstatus = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &wstatus, WNOHANG)) == 0 || (ended < 0 && errno == EINTR)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      return {"", dir.read(".stderr"), waitchild(pid)};
    }
    ::usleep(10000);
  }
  if (ended < 0) throw std::runtime_error("waitpid: "s + std::strerror(errno));
  return {"", dir.read(".stderr"), childstatus(wstatus)};
}

// Why: a write of the report that fails for good ends the run at once with the write error and
// status 1, even when the input never ends: /dev/zero, whose NULs read as endless empty lines,
// into a full device or into a pipe whose reader has gone while SIGPIPE is ignored. Standard
// output open on the input file itself, for append or for writing, through a hard or symbolic
// link, or with the input named through one, is refused before anything is written, with the
// input's name as given on standard error and status 1: the file is left as it was. Another
// regular file, /dev/null, and /dev/null both read and written (one inode, but no regular file)
// take the report as usual.
TEST(linepair_program, StopsAtALostOutputAndRefusesToWriteItsInput) {
  const std::string input = "alpha\nbeta\ngamma\n";
  const std::string refused = "Error:  Standard output is the input file ";
  enum class sink { path, pipewithoutreader };
  const struct {
    const char* why;
    std::string arg;  // the file name given to the program
    sink to;
    std::string outpath;  // standard output's file, relative to the directory or absolute
    int flags;            // its open flags
    int status;
    std::string err;
    bool report;  // whether `outpath` then holds the report of the input
  } rows[] = {
      {"an endless input into a full device", "/dev/zero", sink::path, "/dev/full", O_WRONLY, 1,
       "Error:  Cannot write standard output: No space left on device\n", false},
      {"an endless input into a pipe without a reader, SIGPIPE ignored", "/dev/zero",
       sink::pipewithoutreader, "", 0, 1, "Error:  Cannot write standard output: Broken pipe\n",
       false},
      {"the input itself, opened for append", "in.txt", sink::path, "in.txt", O_WRONLY | O_APPEND,
       1, refused + "in.txt\n", false},
      {"the input itself, opened for reading and writing", "in.txt", sink::path, "in.txt", O_RDWR,
       1, refused + "in.txt\n", false},
      {"the input, opened for writing through a symbolic link", "in.txt", sink::path, "soft.txt",
       O_WRONLY, 1, refused + "in.txt\n", false},
      {"the input, opened for writing through a hard link", "in.txt", sink::path, "hard.txt",
       O_WRONLY, 1, refused + "in.txt\n", false},
      {"the input named through a symbolic link, opened for append", "soft.txt", sink::path,
       "in.txt", O_WRONLY | O_APPEND, 1, refused + "soft.txt\n", false},
      {"another regular file", "in.txt", sink::path, "other.txt", O_WRONLY | O_TRUNC, 0, "", true},
      {"/dev/null", "in.txt", sink::path, "/dev/null", O_WRONLY, 0, "", false},
      {"/dev/null read and written", "/dev/null", sink::path, "/dev/null", O_WRONLY, 0, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    tempdir dir;
    const std::string file = dir.write("in.txt", input);
    dir.write("other.txt", "what was there before\n");
    ASSERT_EQ(::link(file.c_str(), dir.at("hard.txt").c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::symlink("in.txt", dir.at("soft.txt").c_str()), 0) << std::strerror(errno);
    ownedfd out;
    if (row.to == sink::pipewithoutreader) {
      int ends[2] = {-1, -1};
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0) << std::strerror(errno);
      ::close(ends[0]);
      out.reset(ends[1]);
    } else {
      const std::string path = row.outpath.starts_with('/') ? row.outpath : dir.at(row.outpath);
      out.reset(::open(path.c_str(), row.flags | O_CLOEXEC));
      ASSERT_GE(out.get(), 0) << path << ": " << std::strerror(errno);
    }
    const outcome got =
        runonto(dir, {"linepair", row.arg}, out.get(), row.to == sink::pipewithoutreader);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.err, row.err);
    EXPECT_EQ(dir.read("in.txt"), input);
    if (row.report) {
      const report r = readreport(dir.read(row.outpath));
      EXPECT_EQ(r.masked, framed(pairsof(input)));
      expectcounts(r);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// One pass in-process, on a heap of the test's own.

// The arena as it stands: each block's size in order, with an x after a dead one.
std::string arenamap() {
  const gcspace& s = gcstate();
  std::string map;
  for (std::uint32_t offset = 0; offset < s.used; offset += gcsize(s.base + offset)) {
    if (!map.empty()) map += ' ';
    map += std::to_string(gcsize(s.base + offset));
    if (!gcislive(s.base + offset)) map += 'x';
  }
  return map;
}

class linepairpass : public heaptest {};

// Why: a pass makes its blocks in a fixed order (the arena shows it while nothing compacts),
// and destroys its strings in a fixed order, which decides what a compaction forced by the
// release limit finds dead. Both layouts follow from the rules by hand: with limit 3, three
// passes over ab/cd, efg/h, ijkl/mn leave 14x 12x 10x 14x 16x 20; destroying in the reverse of
// the making order would leave 14x 12x 12x 20, making the separator first 14x 12x 10x 20.
//
// In debug mode every allocation first removes every dead block, so the arena keeps only what
// was live at the last allocation of the pass, the concatenation that ends in the marker, and
// what the destructions after it leave. One pass on ab/cd keeps the long-lived string's empty
// block and the seven made from the two lines on, all dead but the last: 10x 12x 12x 12x 10x
// 12x 14x 18. In the third pass over ijkl/mn, with limit 3, the last concatenation counts a
// release, and the destructions of the copy, of that concatenation and of the marker bring the
// count past the limit: the old long-lived block goes. Four destructions later, second's
// removes the run from second to the middle concatenation, and first dies last: 14x 20.
TEST_F(linepairpass, MakesAndDestroysItsStringsInOrder) {
  const struct {
    const char* why;
    std::int16_t limit;
    int passes;
    const char* arena;
    const char* debugarena;
    const char* written;
  } rows[] = {
      {"nothing compacts: blocks in making order", 12000, 1,
       "10x 10x 10x 12x 12x 12x 10x 12x 14x 18", "10x 12x 12x 12x 10x 12x 14x 18", "ab cdEOS\n"},
      {"compactions forced by the release limit", 3, 3, "14x 12x 10x 14x 16x 20", "14x 20",
       "ab cdEOS\nefg hEOS\nijkl mnEOS\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    reset(200, row.limit);
    std::istringstream in("ab\ncd\nefg\nh\nijkl\nmn\n");
    std::ostringstream out;
    gcstring longlived;
    for (int i = 0; i < row.passes; ++i) linepair_pass(in, longlived, out);
    EXPECT_EQ(arenamap(), indebugmode() ? row.debugarena : row.arena);
    EXPECT_EQ(out.str(), row.written);
    EXPECT_EQ(countof(longlived), 1) << "the long-lived string is the last holder";
  }
}

// ---------------------------------------------------------------------------------------------
// The driver in-process, writing to streams of the test's own.

// What one in-process run gave back and wrote.
struct runresult {
  int status;
  std::string out;
  std::string err;
};

// Each run sets up the heap through the driver; the fixture checks it sound once the run is
// over, every string of the run gone, and gives it back, so that the next run can set up its
// own. The read and write failure switches are process-wide and are turned off after every
// test. The driver's heap takes the suite's debug mode as heaptest's do.
class driverrun : public ::testing::Test {
 protected:
  struct stopped {
    int status;
  };
  // What the heap held when the run stopped early.
  struct atstop {
    std::uint32_t cells;
    std::int16_t releases;
  };
  static inline atstop lateststop{};
  static void stopbythrowing(int status) {
    lateststop = {gcheldcells(), gcstate().release_count};
    throw stopped{status};
  }

  void SetUp() override {
    cells_ = gcheldcells();
    gcsetdebug(heaptest::indebugmode());
  }
  void TearDown() override {
    pf::readfailat(0);
    pf::writefailat(0);
    gcsetdebug(false);
  }

  // linepair_run on `args` (program name first; none gives argc 0 and argv {null}) writing the
  // report to `out` and errors to `err`. An early stop unwinds the run, so that what it made is
  // given back before the heap is.
  int runwith(std::vector<std::string> args, std::ostream& out, std::ostream& err) const {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = 0;
    try {
      status = linepair_run(static_cast<int>(args.size()), argv.data(), out, err, stopbythrowing);
    } catch (const stopped& early) {
      status = early.status;
    }
    if (gcstate().base != nullptr) {
      EXPECT_EQ(gccheck(), "");
      gcshutdown();
    }
    EXPECT_EQ(gcheldcells(), cells_) << "the run left cells handed out";
    return status;
  }

  runresult run(std::vector<std::string> args) const {
    std::ostringstream out;
    std::ostringstream err;
    const int status = runwith(std::move(args), out, err);
    return {status, out.str(), err.str()};
  }

 private:
  std::uint32_t cells_ = 0;
};

// Lines of 0 to `longest` letters, some after blank lines or leading blanks, to at least
// `bytes` bytes.
std::string manylines(std::size_t bytes, std::uint32_t longest, std::uint32_t seed) {
  lcg gen{seed};
  std::string input;
  while (input.size() < bytes) {
    if (gen.next(16) == 0) input += "\n";
    if (gen.next(16) == 0) input += "  \t";
    input += letters(gen.next(longest + 1), gen.next(26)) + "\n";
  }
  return input;
}

// Why: a command line without exactly one file name is refused with 255 and the usage text,
// naming the program as argv[0] gives it, on the report's stream; nothing goes to the other.
TEST_F(driverrun, RefusesAWrongCommandLine) {
  const struct {
    const char* why;
    std::vector<std::string> args;
    const char* out;
  } rows[] = {
      {.why = "no file name", .args = {"linepair"}, .out = "Usage: linepair filename"},
      {.why = "two file names",
       .args = {"./bin/lp", "a.txt", "b.txt"},
       .out = "Usage: ./bin/lp filename"},
      {.why = "no argument vector", .args = {}, .out = "Usage:  filename"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const runresult got = run(row.args);
    EXPECT_EQ(got.status, 255);
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, "");
  }
}

// Why: a file that cannot be opened, or is a directory, ends the run with 254 after the first
// count and the message naming the file as it was given.
TEST_F(driverrun, RefusesAFileItCannotOpen) {
  tempdir dir;
  std::filesystem::create_directory(dir.at("adir"));
  for (const std::string& name : {dir.at("missing.txt"), dir.at("adir")}) {
    SCOPED_TRACE(name);
    const std::uint32_t before = gcheldcells();
    const runresult got = run({"linepair", name});
    EXPECT_EQ(got.status, 254);
    // The run stops where the process would end: the long-lived string still holds its cell,
    // and nothing has been released.
    EXPECT_EQ(lateststop.cells, before + 1);
    EXPECT_EQ(lateststop.releases, 0);
    const report r = readreport(got.out);
    EXPECT_EQ(r.masked, "F0\nCannot find, open or use file " + name);
    ASSERT_TRUE(r.f0.has_value());
    EXPECT_EQ(*r.f0 % 16, 0u);
    EXPECT_EQ(got.err, "");
  }
}

// Why: the driver writes the same report to any stream as the built program writes to its
// standard output, also when the arena fills again and again and the release limit passes.
TEST_F(driverrun, WritesTheBuiltProgramsReportToAnyStream) {
  const struct {
    const char* why;
    std::string input;
  } rows[] = {
      {.why = "two lines", .input = "alpha\nbeta\n"},
      {.why = "an empty file", .input = ""},
      {.why = "CR LF line ends, an odd line, then 0x1A",
       .input = "alpha\r\nbeta\r\n gamma\r\n\x1A"
                "delta\n"},
      {.why = "a line longer than 254 characters", .input = letters(300) + "\nbeta\n"},
      {.why = "the arena fills and the release limit passes", .input = manylines(200000, 300, 5)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    tempdir dir;
    dir.write("in.txt", row.input);
    const outcome program = runon(dir, "in.txt");
    const runresult got = run({"linepair", dir.at("in.txt")});
    const report want = readreport(program.out);
    const report r = readreport(got.out);
    EXPECT_TRUE(r.masked == want.masked) << firstdifference(r.masked, want.masked);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(program.status, 0);
    EXPECT_EQ(got.err, "");
    expectcounts(r);
  }
}

// Why: a read that fails ends the input where it stands: the report keeps every pair read from
// the blocks before, the last line cut where the good bytes end, and closes with its counts;
// then the error line names the file and the reason, and the status is 1. The first read and
// later ones of a file of several 64 KiB blocks fail alike.
TEST_F(driverrun, ReadErrorKeepsThePairsReadBefore) {
  constexpr std::size_t block = std::size_t{64} * 1024;
  const std::string input = manylines(3 * block + 1000, 120, 17);
  tempdir dir;
  const std::string name = dir.write("in.txt", input);
  const struct {
    const char* why;
    std::uint64_t failat;
    std::size_t kept;  // the bytes delivered before the failure
  } rows[] = {
      {.why = "the first read", .failat = 1, .kept = 0},
      {.why = "the second read", .failat = 2, .kept = block},
      {.why = "the fourth read", .failat = 4, .kept = 3 * block},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    pf::readfailat(row.failat);
    const runresult got = run({"linepair", name});
    pf::readfailat(0);
    const report r = readreport(got.out);
    const std::string want = framed(pairsof(input.substr(0, row.kept)));
    EXPECT_TRUE(r.masked == want) << firstdifference(r.masked, want);
    EXPECT_EQ(got.err, "Error:  Cannot read file " + name + ": Input/output error\n");
    EXPECT_EQ(got.status, 1);
    expectcounts(r);
  }
}

// Why: a write of the report that fails makes the run end with status 1 and the error line on
// the error stream, wherever in the report it fails: at the flush at the end, while the report
// fills a small buffer, or with no buffer at all. The bytes written before it stay as they
// are, and nothing is written after it, so what the descriptor holds is the report's start.
//
// The pass whose write fails is the last: the input is not read again. The input is four blocks
// long, and in the rows with a small buffer or none its second read is made to fail, so a run
// that read on after the failed write would also say it could not read the file. The write
// error is said once, also when the very first count could not be written, before any pass.
TEST_F(driverrun, WriteErrorIsReportedOnTheErrorStream) {
  const std::string input = manylines(3 * 65536 + 1000, 25, 23);
  const std::string full = framed(pairsof(input));
  tempdir dir;
  const std::string name = dir.write("in.txt", input);
  const struct {
    const char* why;
    std::size_t space;  // the stream's buffer, 0 for none
    std::uint64_t failat;
    std::uint64_t failread;  // the read of the input made to fail, 0 for none
  } rows[] = {
      {.why = "the first write of a full buffer", .space = 65536, .failat = 1, .failread = 0},
      {.why = "the first write, before any pass", .space = 0, .failat = 1, .failread = 2},
      {.why = "the first write of a small buffer", .space = 64, .failat = 1, .failread = 2},
      {.why = "a later write of a small buffer", .space = 64, .failat = 3, .failread = 2},
      {.why = "a later write without a buffer", .space = 0, .failat = 3, .failread = 2},
      {.why = "a much later write without a buffer", .space = 0, .failat = 40, .failread = 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const ownedfd fd(::open(dir.at("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_GE(fd.get(), 0) << std::strerror(errno);
    std::vector<char> space(row.space);
    std::ostringstream err;
    int status = 0;
    {
      pf::outstream out(fd.get(), space.data(), space.size());
      pf::writefailat(row.failat);
      pf::readfailat(row.failread);
      status = runwith({"linepair", name}, out, err);
      pf::readfailat(0);
      pf::writefailat(0);
      EXPECT_EQ(out.error(), EIO);
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err.str(), "Error:  Cannot write standard output: Input/output error\n");
    const std::string written = dir.read("out.txt");
    if (row.failat == 1) {
      EXPECT_EQ(written, "");
      continue;
    }
    if (row.space > 0) {
      EXPECT_LE(written.size(), (row.failat - 1) * row.space);
    }
    const std::string masked = readreport(written).masked;
    EXPECT_TRUE(full.starts_with(masked) && masked.size() >= 3 && masked.size() < full.size())
        << "not the report's start: " << masked;
  }
}

// Why: standard output open on the input file is refused before the first count is written and
// before the heap is set up, so the refused run asks the general-purpose heap for nothing.
TEST_F(driverrun, RefusesToWriteIntoItsInputBeforeTheHeapIsSetUp) {
  tempdir dir;
  const std::string name = dir.write("in.txt", "alpha\nbeta\n");
  const ownedfd fd(::open(name.c_str(), O_WRONLY | O_APPEND));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  char space[64];
  std::ostringstream err;
  const std::uint64_t before = pf::heaprequests();
  int status = 0;
  {
    pf::outstream out(fd.get(), space, sizeof space);
    status = runwith({"linepair", name}, out, err);
    EXPECT_EQ(pf::heaprequests(), before);
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), "Error:  Standard output is the input file " + name + "\n");
  EXPECT_EQ(dir.read("in.txt"), "alpha\nbeta\n");
}

// ---------------------------------------------------------------------------------------------
// The driver in-process, in a death-test child whose standard output goes to a file.

std::int32_t clockreadings[2];
int clockcalls = 0;

std::int32_t testclock() { return clockreadings[clockcalls++ == 0 ? 0 : 1]; }

class driverDeathTest : public ::testing::Test {
 protected:
  // Runs linepair_main on `input`, with the heap's request `failat` refused when it is not 0,
  // and ends the child with the driver's status.
  [[noreturn]] void rundriver(const std::string& input, std::uint64_t failat = 0) {
    std::fflush(nullptr);
    const int fd = ::open(outpath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) std::_Exit(120);
    ::close(fd);
    std::string name = dir_.at("in.txt");
    std::string program = "linepair";
    char* argv[] = {program.data(), name.data(), nullptr};
    dir_.write("in.txt", input);
    if (failat != 0) pf::heapfailat(failat);
    linepair_main(2, argv);
  }

  std::string output() const { return dir_.read("out.txt"); }

  tempdir dir_;
  std::string outpath_ = dir_.at("out.txt");
};

// Why: E is the end reading minus the start one as a signed 32-bit subtraction: negative when
// the clock is set back, and wrapping rather than overflowing at the ends of the range.
TEST_F(driverDeathTest, ElapsedTimeIsEndMinusStart) {
  struct row {
    std::int32_t start;
    std::int32_t end;
    const char* elapsed;
  };
  const std::vector<row> rows = {
      {100, 95, "-5"},
      {100, 103, "3"},
      {7, 7, "0"},
      {INT32_MAX, INT32_MIN, "1"},
      {INT32_MIN, INT32_MAX, "-1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.elapsed);
    clockreadings[0] = r.start;
    clockreadings[1] = r.end;
    clockcalls = 0;
    EXPECT_EXIT(
        {
          pf::setclock(testclock);
          rundriver("alpha\nbeta\n");
        },
        ::testing::ExitedWithCode(0), stderr_is(""));
    const std::string out = output();
    const std::size_t label = out.rfind("\nElapsed time is ");
    ASSERT_NE(label, std::string::npos) << out;
    EXPECT_EQ(out.substr(label), "\nElapsed time is "s + r.elapsed + " sec");
    EXPECT_EQ(readreport(out).masked, framed("alpha betaEOS\n"));
  }
}

// Why: when the general-purpose heap refuses the arena or the first cell, the run ends with the
// heap message and status 1 after the first count, which must still reach standard output.
TEST_F(driverDeathTest, OutOfHeapSpaceEndsTheRunAfterTheFirstCount) {
  struct row {
    const char* why;
    std::uint64_t failat;
  };
  const std::vector<row> rows = {{"the arena", 1}, {"the long-lived string's cell", 2}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EXIT(rundriver("alpha\nbeta\n", r.failat), ::testing::ExitedWithCode(1),
                stderr_is("Error:  Out of heap space\n"));
    const std::string out = output();
    EXPECT_EQ(readreport(out).masked, "F0\n");
  }
}

}  // namespace
