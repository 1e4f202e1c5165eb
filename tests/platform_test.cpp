// platform_test.cpp - the text-mode input file, the same-file test, the read and write failure
// switches, the cell pool, the heap's fail switch, the free-memory measure, poisoning, the clock
// and the exit paths.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pfstreams.h"
#include "pfswitch.h"
#include "platform.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

constexpr std::size_t fileblock = std::size_t{64} * 1024;

// Everything the stream delivers, one get() at a time.
std::string drain(std::istream& in) {
  std::string got;
  char c = 0;
  while (in.get(c)) got += c;
  return got;
}

// ---------------------------------------------------------------------------------------------
// pf::textfile

// Why: the stream delivers the file's bytes with every CR gone and nothing from the first 0x1A
// on, the same wherever those bytes fall relative to the 64 KiB blocks it reads.
TEST(textfile, DeliversTheBytesOfTheFileAsText) {
  const std::string a(fileblock, 'a');
  std::string mixed;  // CRs in every block, some in runs
  for (std::size_t i = 0; i < 3 * fileblock + 100; ++i)
    mixed += i % 7 == 0 || i % 11 == 0 ? '\r' : static_cast<char>('a' + i % 26);
  std::string mixedtext = mixed;
  std::erase(mixedtext, '\r');

  struct row {
    const char* why;
    std::string raw;
    std::string text;
  };
  const std::vector<row> rows = {
      {.why = "an empty file", .raw = "", .text = ""},
      {.why = "plain text is unchanged", .raw = "alpha\nbeta\n", .text = "alpha\nbeta\n"},
      {.why = "CR LF becomes LF", .raw = "alpha\r\nbeta\r\n", .text = "alpha\nbeta\n"},
      {.why = "a CR anywhere is dropped", .raw = "\ral\rpha\r\r\rbeta\r", .text = "alphabeta"},
      {.why = "only CRs deliver nothing", .raw = "\r\r\r", .text = ""},
      {.why = "0x1A ends the input",
       .raw = "ab\x1A"
              "cd\n",
       .text = "ab"},
      {.why = "0x1A first delivers nothing",
       .raw = "\x1A"
              "abc",
       .text = ""},
      {.why = "only the first 0x1A counts",
       .raw = "a\r\x1A\r\x1A"
              "b",
       .text = "a"},
      {.why = "NUL and high bytes are delivered",
       .raw = "a\0b\xFF\x80\x7F\n"s,
       .text = "a\0b\xFF\x80\x7F\n"s},
      {.why = "CR as the last byte of a block",
       .raw = a.substr(1) + "\r\nb",
       .text = a.substr(1) + "\nb"},
      {.why = "CR as the first byte of a block", .raw = a + "\r\nb", .text = a + "\nb"},
      {.why = "a block of CRs alone, then text",
       .raw = std::string(fileblock, '\r') + "xy",
       .text = "xy"},
      {.why = "two blocks of CRs alone", .raw = std::string(2 * fileblock, '\r'), .text = ""},
      {.why = "exactly one block", .raw = a, .text = a},
      {.why = "0x1A as the first byte of a block",
       .raw = a + "\x1A"
                  "bc",
       .text = a},
      {.why = "nothing after the 0x1A is read, even blocks later",
       .raw = "ab\x1A" + a + "cd",
       .text = "ab"},
      {.why = "CRs spread over several blocks", .raw = mixed, .text = mixedtext},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    tempdir dir;
    pf::textfile in(dir.write("in.txt", r.raw).c_str());
    EXPECT_EQ(in.rdstate(), std::ios_base::goodbit) << "state after a successful open";
    const std::string got = drain(in);
    EXPECT_EQ(got.size(), r.text.size());
    EXPECT_TRUE(got == r.text);
    EXPECT_TRUE(in.eof());
    EXPECT_FALSE(in.bad());
    EXPECT_EQ(in.error(), 0);
  }
}

// Why: once the input has ended, at a 0x1A or at the end of the file, asking again after
// clear() still finds nothing.
TEST(textfile, StaysAtTheEndOnceItHasEnded) {
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"ended by 0x1A", "ab\x1A" + std::string(fileblock + 10, 'c')},
      {"ended by the end of the file", "ab"},
  };
  for (const auto& [why, raw] : rows) {
    SCOPED_TRACE(why);
    tempdir dir;
    pf::textfile in(dir.write("in.txt", raw).c_str());
    EXPECT_EQ(drain(in), "ab");
    in.clear();
    EXPECT_EQ(in.get(), std::char_traits<char>::eof());
    EXPECT_TRUE(in.eof());
  }
}

// Why: a name that cannot be opened, or names a directory, leaves the stream bad with the reason
// kept, so the driver's open check sees a state that is not zero.
TEST(textfile, RefusesAMissingFileAndADirectory) {
  tempdir dir;
  std::filesystem::create_directory(dir.at("sub"));
  struct row {
    const char* why;
    std::string name;
    int error;  // the errno expected, or 0 for any
  };
  const std::vector<row> rows = {
      {"a missing file", dir.at("missing.txt"), ENOENT},
      {"a missing directory on the way", dir.at("nodir/in.txt"), ENOENT},
      {"a directory", dir.at("sub"), 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    pf::textfile in(r.name.c_str());
    EXPECT_TRUE(in.bad());
    EXPECT_NE(in.rdstate(), std::ios_base::goodbit);
    if (r.error != 0) {
      EXPECT_EQ(in.error(), r.error);
    } else {
      EXPECT_NE(in.error(), 0);
    }
    EXPECT_EQ(drain(in), "");
  }
}

// The signals the test below has sent to the thread blocked in open, and those it took.
std::atomic<int> interruptstaken{0};

// Whether the thread `tid` of this process is waiting in an open call now.
bool waitinginopen(pid_t tid) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return (syscall >> number) && (number == SYS_openat || number == SYS_open);
}

// Why: opening a FIFO waits for a writer, and a signal whose handler asks for no restart breaks
// that wait with EINTR; that is no failure of the file, so the open is made again. The thread
// blocked in the open is interrupted twice, each time once it is seen waiting there, and only
// then does a writer come; with an open that gives up, the stream would be bad.
TEST(textfile, OpenInterruptedByASignalIsMadeAgain) {
  tempdir dir;
  const std::string fifo = dir.at("in.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct sigaction interrupt {};
  interrupt.sa_handler = [](int) { ++interruptstaken; };
  sigemptyset(&interrupt.sa_mask);
  interrupt.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupt, &previous), 0);
  interruptstaken = 0;
  const pid_t opener = static_cast<pid_t>(::syscall(SYS_gettid));
  const pthread_t openerthread = ::pthread_self();
  constexpr int interrupts = 2;
  int sent = 0;
  bool wrote = false;
  std::thread other([&] {
    const auto giveup = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto waiting = [&] {
      while (!waitinginopen(opener)) {
        if (std::chrono::steady_clock::now() > giveup) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
    };
    for (; sent < interrupts && waiting(); ++sent) {
      ::pthread_kill(openerthread, SIGUSR1);
      while (interruptstaken == sent && std::chrono::steady_clock::now() < giveup)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (sent < interrupts || !waiting()) return;
    // A waiting reader counts as one, so a writer that does not wait gets in now.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    wrote = ::write(fd, "alpha\n", 6) == 6;
    ::close(fd);
  });
  pf::textfile in(fifo.c_str());
  const std::ios_base::iostate state = in.rdstate();
  const int error = in.error();
  // A writer that never came leaves nothing to wait for; one that did has closed its end.
  if (state != std::ios_base::goodbit) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  other.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(sent, interrupts);
  EXPECT_EQ(interruptstaken, interrupts);
  EXPECT_EQ(state, std::ios_base::goodbit) << std::strerror(error);
  EXPECT_TRUE(wrote);
  EXPECT_EQ(drain(in), "alpha\n");
}

// Why: a file that opens but cannot be read ends the input with badbit and keeps the errno, and
// the state is still good before the first read, so the driver makes its pass.
TEST(textfile, ReadErrorSetsBadbitAndKeepsTheReason) {
  pf::textfile in("/proc/self/mem");  // opens, but reading at offset 0 fails with EIO
  EXPECT_EQ(in.rdstate(), std::ios_base::goodbit);
  EXPECT_EQ(in.error(), 0);
  EXPECT_EQ(in.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(in.bad());
  EXPECT_EQ(in.error(), EIO);
}

// Why: a descriptor and a name are the same regular file exactly when they reach one inode of
// one device: through a hard link or a symbolic link too, whatever the mode the descriptor was
// opened in. Equal contents are not the same file, and a device such as /dev/null, whose
// descriptor and name do reach one inode, or a directory, is no regular file; a name that
// cannot be looked up and a descriptor that is not open are never the same file.
TEST(sameregularfile, IsTheSameInodeOfARegularFile) {
  tempdir dir;
  const std::string file = dir.write("in.txt", "alpha\nbeta\n");
  dir.write("copy.txt", "alpha\nbeta\n");
  ASSERT_EQ(::link(file.c_str(), dir.at("hard.txt").c_str()), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("in.txt", dir.at("soft.txt").c_str()), 0) << std::strerror(errno);
  std::filesystem::create_directory(dir.at("sub"));
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0) << std::strerror(errno);
  ::close(ends[0]);
  // A descriptor number that is certainly not open: one just closed.
  const int closed = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(closed, 0) << std::strerror(errno);
  ::close(closed);

  struct row {
    const char* why;
    std::string opened;  // the path the descriptor is opened on, "" for a given descriptor
    int flags;
    int given;  // the descriptor when `opened` is ""
    std::string name;
    bool same;
  };
  const std::vector<row> rows = {
      {"the file for append", file, O_WRONLY | O_APPEND, -1, file, true},
      {"the file for reading and writing", file, O_RDWR, -1, file, true},
      {"a hard link to it", dir.at("hard.txt"), O_WRONLY, -1, file, true},
      {"the file, named through a symbolic link", file, O_WRONLY, -1, dir.at("soft.txt"), true},
      {"another file of the same contents", dir.at("copy.txt"), O_WRONLY, -1, file, false},
      {"a name that does not exist", file, O_WRONLY, -1, dir.at("missing.txt"), false},
      {"/dev/null, one inode but a device", "/dev/null", O_WRONLY, -1, "/dev/null", false},
      {"a directory", dir.at("sub"), O_RDONLY, -1, dir.at("sub"), false},
      {"a pipe", "", 0, ends[1], file, false},
      {"a descriptor that is not open", "", 0, closed, file, false},
      {"no descriptor", "", 0, -1, file, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    const int fd = r.opened.empty() ? r.given : ::open(r.opened.c_str(), r.flags | O_CLOEXEC);
    if (!r.opened.empty()) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    EXPECT_EQ(pf::sameregularfile(fd, r.name.c_str()), r.same);
    if (!r.opened.empty()) ::close(fd);
  }
  ::close(ends[1]);
}

// ---------------------------------------------------------------------------------------------
// The read and write failure switches. Both are process-wide: every test turns its switch off
// at the end, whether or not it fired.

// A file descriptor for writing the file `path`, closed when it goes out of scope.
class writtenfile {
 public:
  explicit writtenfile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  }
  ~writtenfile() { ::close(fd_); }
  writtenfile(const writtenfile&) = delete;
  writtenfile& operator=(const writtenfile&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_;
};

// Letters in a pattern of 676 bytes, which does not divide a block, so that a block delivered
// twice, or out of place, shows.
std::string distinctbytes(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + (i / 26 + i) % 26);
  return s;
}

class readswitch : public ::testing::Test {
 protected:
  void TearDown() override { pf::readfailat(0); }
};

// Why: pf::readfailat(n) makes the n-th read from now fail with EIO: the input ends there with
// badbit and the reason kept, after every byte the reads before it delivered. The read at the
// end of the file, which finds nothing, counts like any other; a switch set beyond the reads
// the file takes never fires.
TEST_F(readswitch, FailsTheNthReadAfterTheBytesBeforeIt) {
  const std::string raw = distinctbytes(3 * fileblock + 100);
  const struct {
    const char* why;
    std::uint64_t failat;
    std::size_t kept;
    bool fails;
  } rows[] = {
      {.why = "the first read", .failat = 1, .kept = 0, .fails = true},
      {.why = "the second read", .failat = 2, .kept = fileblock, .fails = true},
      {.why = "the read of the last, short block",
       .failat = 4,
       .kept = 3 * fileblock,
       .fails = true},
      {.why = "the read at the end", .failat = 5, .kept = raw.size(), .fails = true},
      {.why = "beyond the reads the file takes", .failat = 6, .kept = raw.size(), .fails = false},
  };
  tempdir dir;
  const std::string path = dir.write("in.txt", raw);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    pf::readfailat(row.failat);
    pf::textfile in(path.c_str());
    const std::string got = drain(in);
    pf::readfailat(0);
    EXPECT_EQ(got.size(), row.kept);
    EXPECT_TRUE(got == raw.substr(0, row.kept));
    EXPECT_EQ(in.bad(), row.fails);
    EXPECT_EQ(in.error(), row.fails ? EIO : 0);
  }
}

// Why: the switch counts the reads of every text file together, fails one read only, and 0
// turns it off before it fires.
TEST_F(readswitch, FiresOnceAcrossFilesAndZeroTurnsItOff) {
  tempdir dir;
  const std::string path = dir.write("in.txt", "alpha\n");
  pf::readfailat(2);
  pf::textfile first(path.c_str());
  pf::textfile second(path.c_str());
  EXPECT_EQ(first.get(), 'a');  // the first read
  EXPECT_EQ(second.get(), std::char_traits<char>::eof());
  EXPECT_TRUE(second.bad());
  EXPECT_EQ(second.error(), EIO);
  EXPECT_EQ(drain(first), "lpha\n");
  EXPECT_FALSE(first.bad()) << "the failure fired twice";

  pf::textfile third(path.c_str());
  EXPECT_EQ(drain(third), "alpha\n");
  EXPECT_FALSE(third.bad());

  pf::readfailat(1);
  pf::readfailat(0);
  pf::textfile fourth(path.c_str());
  EXPECT_EQ(drain(fourth), "alpha\n");
  EXPECT_FALSE(fourth.bad());
  EXPECT_EQ(fourth.error(), 0);
}

class writeswitch : public ::testing::Test {
 protected:
  void TearDown() override { pf::writefailat(0); }
};

// Why: pf::writefailat(n) makes the n-th write from now fail with EIO: the stream turns bad
// with the reason kept, what earlier writes took stays on the file, and what was buffered at
// the failure is dropped. No later write is attempted, even once the stream is cleared and a
// write would succeed.
TEST_F(writeswitch, FailsTheNthWriteAndAttemptsNoMore) {
  const struct {
    const char* why;
    std::size_t space;  // the buffer, 0 for none
    std::uint64_t failat;
    std::vector<std::string> texts;  // inserted in turn, then flushed
    std::string kept;
  } rows[] = {
      {.why = "the flush", .space = 16, .failat = 1, .texts = {"alpha"}, .kept = ""},
      {.why = "the write that makes room",
       .space = 4,
       .failat = 1,
       .texts = {"abcd", "ef"},
       .kept = ""},
      {.why = "the flush after a full buffer went out",
       .space = 4,
       .failat = 2,
       .texts = {"abcd", "ef"},
       .kept = "abcd"},
      {.why = "a text longer than the buffer, written on its own",
       .space = 4,
       .failat = 2,
       .texts = {"abc", "0123456789", "xy"},
       .kept = "abc"},
      {.why = "unbuffered, each text a write",
       .space = 0,
       .failat = 2,
       .texts = {"ab", "cd", "ef"},
       .kept = "ab"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    tempdir dir;
    const writtenfile file(dir.at("out.txt"));
    std::vector<char> space(row.space);
    pf::outstream out(file.fd(), space.data(), space.size());
    pf::writefailat(row.failat);
    for (const std::string& text : row.texts) out << text;
    out.flush();
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(out.error(), EIO);
    EXPECT_EQ(dir.read("out.txt"), row.kept);

    // The switch has fired: a write made now would succeed.
    out.clear();
    out << "late" << std::string(2 * row.space + 1, 'z');
    out.flush();
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(out.error(), EIO);
    EXPECT_EQ(dir.read("out.txt"), row.kept) << "a write was attempted after the failure";
    pf::writefailat(0);
  }
}

// Why: the switch counts the writes of every outstream together, fails one write only, and 0
// turns it off before it fires.
TEST_F(writeswitch, FiresOnceAcrossStreamsAndZeroTurnsItOff) {
  tempdir dir;
  const writtenfile a(dir.at("a.txt"));
  const writtenfile b(dir.at("b.txt"));
  pf::outstream first(a.fd(), nullptr, 0);
  pf::outstream second(b.fd(), nullptr, 0);
  pf::writefailat(2);
  first << "one";
  second << "two";
  first << "three";
  EXPECT_FALSE(first.bad()) << "the failure fired twice";
  EXPECT_EQ(first.error(), 0);
  EXPECT_TRUE(second.bad());
  EXPECT_EQ(second.error(), EIO);
  EXPECT_EQ(dir.read("a.txt"), "onethree");
  EXPECT_EQ(dir.read("b.txt"), "");

  pf::writefailat(1);
  pf::writefailat(0);
  first << "four";
  EXPECT_FALSE(first.bad());
  EXPECT_EQ(dir.read("a.txt"), "onethreefour");
}

// Why: pf::writeerror gives an outstream's own reason, the errno of its failed write, whatever
// it is; for any other stream it can only say EIO when the stream is bad, and 0 otherwise, also
// when a failure of another kind left it failed but not bad.
TEST_F(writeswitch, WriteErrorGivesTheReasonAStreamFailed) {
  tempdir dir;
  const writtenfile file(dir.at("out.txt"));
  pf::outstream good(file.fd(), nullptr, 0);
  good << "alpha";
  pf::outstream failed(file.fd(), nullptr, 0);
  pf::writefailat(1);
  failed << "beta";
  pf::writefailat(0);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0) << std::strerror(errno);
  pf::outstream nospace(full, nullptr, 0);
  nospace << "gamma";
  pf::outstream madebad(file.fd(), nullptr, 0);
  madebad.setstate(std::ios_base::badbit);
  std::ostringstream goodstring;
  goodstring << "delta";
  std::ostringstream badstring;
  badstring.setstate(std::ios_base::badbit);
  std::ostringstream failedstring;
  failedstring.setstate(std::ios_base::failbit);

  const struct {
    const char* why;
    const std::ostream& stream;
    int error;
  } rows[] = {
      {.why = "a good outstream", .stream = good, .error = 0},
      {.why = "an outstream whose write failed", .stream = failed, .error = EIO},
      {.why = "an outstream on a full device", .stream = nospace, .error = ENOSPC},
      {.why = "an outstream made bad with no write failed", .stream = madebad, .error = EIO},
      {.why = "a good string stream", .stream = goodstring, .error = 0},
      {.why = "a bad string stream", .stream = badstring, .error = EIO},
      {.why = "a failed string stream that is not bad", .stream = failedstring, .error = 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(pf::writeerror(row.stream), row.error);
  }
  ::close(full);
}

// ---------------------------------------------------------------------------------------------
// pf::outstream

// Why: an empty text is no write, with a buffer or without one, where the stream has no put
// area to copy it into; the stream stays good and the texts around it arrive.
TEST(outstream, AnEmptyTextWritesNothing) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{16}}) {
    SCOPED_TRACE(size);
    tempdir dir;
    const writtenfile file(dir.at("out.txt"));
    std::vector<char> space(size);
    pf::outstream out(file.fd(), space.data(), space.size());
    out << "" << std::string() << "a";
    pf::inserttext(out, "b", 0);
    pf::inserttext(out, "b", 1);
    out << std::string_view();
    out.flush();
    EXPECT_TRUE(out.good());
    EXPECT_EQ(out.error(), 0);
    EXPECT_EQ(dir.read("out.txt"), "ab");
  }
}

// ---------------------------------------------------------------------------------------------
// The general-purpose heap. Its switch is process-wide, so every test turns it off again.

class heapswitch : public ::testing::Test {
 protected:
  void TearDown() override { pf::heapfailat(0); }
};

// Why: pf::heapfailat(n) refuses exactly the n-th request from now, once, whether it obtains
// memory or is only admitted, counts it, and leaves the heap as it was; 0 refuses nothing.
TEST_F(heapswitch, FailSwitchRefusesExactlyTheNthRequestOnce) {
  for (std::uint64_t n : {0u, 1u, 2u, 3u, 4u, 6u}) {
    SCOPED_TRACE(n);
    pf::heapfailat(n);
    const std::uint64_t requests = pf::heaprequests();
    std::vector<std::pair<void*, std::size_t>> blocks;
    for (std::uint64_t i = 1; i <= 8; ++i) {
      SCOPED_TRACE(i);
      const std::uint64_t obtained = pf::heapobtained();
      const bool refused = i == n;
      if (i % 2 == 1) {
        void* block = pf::alloc(40);
        EXPECT_EQ(block == nullptr, refused);
        if (block != nullptr) blocks.emplace_back(block, 40);
      } else {
        EXPECT_EQ(pf::admit(), !refused);
      }
      if (refused) {
        EXPECT_EQ(pf::heapobtained(), obtained);
      }
    }
    EXPECT_EQ(pf::heaprequests(), requests + 8);
    for (const auto& [block, bytes] : blocks) pf::free(block, bytes);
  }
}

// Why: the free-memory count is a multiple of 16 and falls by at least every byte the heap
// obtains, so the driver's second count shows the arena.
TEST_F(heapswitch, FreeMemoryFallsByWhatTheHeapObtains) {
  for (std::size_t bytes :
       {std::size_t{1}, std::size_t{16}, std::size_t{5000}, std::size_t{100000}}) {
    SCOPED_TRACE(bytes);
    const std::uint32_t before = pf::freemem();
    void* block = pf::alloc(bytes);
    ASSERT_NE(block, nullptr);
    const std::uint32_t after = pf::freemem();
    pf::free(block, bytes);
    EXPECT_EQ(before % 16, 0u);
    EXPECT_EQ(after % 16, 0u);
    EXPECT_GE(before, after);
    EXPECT_GE(before - after, bytes);
  }
}

// ---------------------------------------------------------------------------------------------
// Poisoning.

#ifdef LINEPAIR_SANITIZED
namespace {

// Keeps a read the compiler could otherwise drop.
volatile char poisonread = 0;

}  // namespace
#endif

// Why: the heap keeps the free tail of an arena poisoned from `used`, which may lie at any even
// offset, and moves that boundary up with pf::unpoison as it places a block and down with
// pf::poison as a compaction frees bytes. Wherever the boundary lies in a granule, and whichever
// way it was moved, with AddressSanitizer the byte before it must read and the byte at it must
// end the process with a use-after-poison report. In other builds both functions do nothing:
// every byte reads as it was written.
TEST(poisonDeathTest, TheBoundaryIsExactWhereverItLies) {
  constexpr std::size_t size = 32;
  auto* const buffer = static_cast<char*>(pf::alloc(size));
  ASSERT_NE(buffer, nullptr);
  std::memset(buffer, 'p', size);
  for (const std::size_t at : {0u, 2u, 6u, 8u, 9u, 14u}) {
    for (const bool up : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << "boundary at " << at << (up ? ", moved up" : ", moved down"));
      if (up) {
        pf::poison(buffer, size);
        pf::unpoison(buffer, at);
      } else {
        pf::unpoison(buffer, size);
        pf::poison(buffer + at, size - at);
      }
      if (at > 0) {
        EXPECT_EQ(buffer[at - 1], 'p');
      }
#ifdef LINEPAIR_SANITIZED
      EXPECT_DEATH(poisonread = buffer[at], "AddressSanitizer: use-after-poison");
#else
      EXPECT_EQ(buffer[at], 'p');
#endif
    }
  }
  pf::unpoison(buffer, size);
  EXPECT_EQ(std::string(buffer, size), std::string(size, 'p'));
  pf::free(buffer, size);
}

// ---------------------------------------------------------------------------------------------
// Clock

std::int32_t fixedclock() { return -12345; }

// Why: a replaced clock is what pf::time reads, pf::setclock hands back the one it replaced, and
// null brings back the calendar clock.
TEST(time, ClockCanBeReplacedAndRestored) {
  const pf::clockfn system = pf::setclock(fixedclock);
  EXPECT_EQ(pf::time(), -12345);
  EXPECT_EQ(pf::setclock(nullptr), fixedclock);
  const auto low = static_cast<std::int32_t>(std::time(nullptr));
  const std::int32_t now = pf::time();
  const auto high = static_cast<std::int32_t>(std::time(nullptr));
  EXPECT_LE(low, now);
  EXPECT_LE(now, high);
  EXPECT_EQ(pf::setclock(nullptr), system);
}

// ---------------------------------------------------------------------------------------------
// Output

// Why: on any stream but standard output pf::inserttext is the insertion of the counted text, so
// the field width, fill and adjustment apply and the width is used up, a stream that is not good
// gets nothing and the state bits insertion leaves, and the text is the `length` bytes given,
// NULs among them. pf::insertline is the same insertion followed by that of a newline, which the
// width, used up by the text, does not pad.
TEST(inserttext, OnAnotherStreamIsTheInsertionOfTheCountedText) {
  using f = std::ios_base;
  struct row {
    const char* why;
    std::string_view text = "alpha";
    std::streamsize width = 0;
    char fill = ' ';
    f::fmtflags adjust = {};
    f::iostate before = f::goodbit;
  };
  const row rows[] = {
      {.why = "a good stream"},
      {.why = "a NUL inside the text", .text = std::string_view("al\0pha", 6)},
      {.why = "fewer bytes than the text has", .text = std::string_view("alphabet", 5)},
      {.why = "width, default adjustment", .width = 8, .fill = '*'},
      {.why = "width, left", .width = 8, .fill = '*', .adjust = f::left},
      {.why = "width, right", .width = 8, .fill = '*', .adjust = f::right},
      {.why = "width, internal", .width = 8, .fill = '*', .adjust = f::internal},
      {.why = "width narrower than the text", .width = 2, .fill = '*'},
      {.why = "failbit", .before = f::failbit},
      {.why = "badbit", .before = f::badbit},
      {.why = "eofbit, with width", .width = 8, .before = f::eofbit},
  };
  for (const row& r : rows) {
    for (const bool line : {false, true}) {
      SCOPED_TRACE(std::string(r.why) + (line ? ", pf::insertline" : ", pf::inserttext"));
      std::ostringstream ours;
      std::ostringstream ref;
      for (std::ostringstream* out : {&ours, &ref}) {
        *out << "[";
        out->width(r.width);
        out->fill(r.fill);
        out->setf(r.adjust, f::adjustfield);
        out->setstate(r.before);
      }
      if (line) {
        pf::insertline(ours, r.text.data(), r.text.size());
        ref << r.text << "\n";
      } else {
        pf::inserttext(ours, r.text.data(), r.text.size());
        ref << r.text;
      }
      EXPECT_EQ(ours.str(), ref.str());
      EXPECT_EQ(ours.rdstate(), ref.rdstate());
      EXPECT_EQ(ours.width(), ref.width());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Exit and fatal errors, in death-test children.

// Why: pf::exit ends the process with the low 8 bits of its status, so -1 and -2 reach the shell
// as 255 and 254.
TEST(exitDeathTest, EndsWithTheLowEightBits) {
  const std::vector<std::pair<int, int>> rows = {{0, 0}, {1, 1}, {-1, 255}, {-2, 254}, {257, 1}};
  for (const auto& [status, code] : rows) {
    SCOPED_TRACE(status);
    EXPECT_EXIT(pf::exit(status), ::testing::ExitedWithCode(code), stderr_is(""));
  }
}

// Sends file descriptors 1 and 2 (when `both`) to `path`.
void redirect(const std::string& path, bool both) {
  std::fflush(nullptr);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::dup2(fd, 1) < 0 || (both && ::dup2(fd, 2) < 0)) std::_Exit(120);
  ::close(fd);
}

// Why: standard output to a file is buffered, and pf::exit writes what is buffered; the report
// ends without a newline, so nothing else would flush it.
TEST(exitDeathTest, WritesWhatStandardOutputBuffered) {
  tempdir dir;
  EXPECT_EXIT(
      {
        redirect(dir.at("out.txt"), false);
        pf::out() << "report" << 42u << " sec";
        struct stat st {};
        ::fstat(1, &st);
        const std::string size = std::to_string(st.st_size);
        if (::write(2, size.data(), size.size()) < 0) std::_Exit(121);
        pf::exit(0);
      },
      ::testing::ExitedWithCode(0), stderr_is("0"));
  EXPECT_EQ(dir.read("out.txt"), "report42 sec");
}

// Why: pf::inserttext copies a text straight into standard output's 64 KiB buffer while it has
// room, and otherwise takes the buffer's general path, which writes out what is buffered first and
// sends a text longer than the buffer on its own; across many fillings, texts that exactly
// fill what is left and texts longer than the buffer, the file gets every byte in order. The
// same for pf::insertline, whose text and newline are copied in one step only when both fit.
// Its lengths start from an empty buffer with a line that fills it exactly, then one longer than
// the buffer, then texts of 65535 and 65534 bytes that fit the room left only without their
// newline.
TEST(exitDeathTest, InsertTextToStandardOutputKeepsEveryByteInOrder) {
  const std::vector<std::size_t> textlengths = {
      0, 1, 2, 15, 16, 254, 4095, 65535, 65536, 65537, 61440, 4096, 200000, 1, 7, 32768};
  const std::vector<std::size_t> linelengths = {65535, 65536, 65535, 0,   65534,  1,
                                                2,     15,    16,    254, 200000, 7};
  for (const bool line : {false, true}) {
    SCOPED_TRACE(line ? "pf::insertline" : "pf::inserttext");
    std::vector<std::string> texts;
    std::string expected;
    for (int round = 0; round < 3; ++round) {
      for (const std::size_t length : line ? linelengths : textlengths) {
        // Each text of one byte of its own, so that a text lost or repeated shows.
        texts.emplace_back(length, static_cast<char>('A' + texts.size() % 58));
        expected += texts.back();
        if (line) expected += '\n';
      }
    }
    tempdir dir;
    EXPECT_EXIT(
        {
          redirect(dir.at("out.txt"), false);
          for (const std::string& text : texts) {
            if (line) {
              pf::insertline(pf::out(), text.c_str(), text.size());
            } else {
              pf::inserttext(pf::out(), text.c_str(), text.size());
            }
          }
          pf::exit(pf::out().good() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), stderr_is(""));
    const std::string got = dir.read("out.txt");
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes written differ from the texts in order";
  }
}

// An output buffer that holds what it is given until it is flushed, and then writes it to file
// descriptor 1 at once; what it holds at exit is lost. Tied to pf::out, it shows whether the tie
// was flushed before the text, and only then does its text reach the file first.
class heldoutbuf final : public std::stringbuf {
 protected:
  int sync() override {
    const std::string held = str();
    if (!held.empty() && ::write(1, held.data(), held.size()) < 0) return -1;
    str("");
    return 0;
  }
};

// Why: pf::inserttext copies into standard output's buffer directly only for a good stream with no
// field width, no tie and no unitbuf; every other stream must get what `pf::out() << text` does:
// the text padded to the width and the width reset, nothing written from a stream that is not
// good and the state bits insertion leaves, the tie flushed before the text, and for unitbuf
// the text flushed at once.
// Each row is written once by pf::inserttext and once by insertion, each in a child of its own with
// standard output sent to a file, and the files must match: the bytes on the file just after
// the write, the state and width it left, and every byte in the file at exit, in order. And
// once by pf::insertline against the insertion of the text and then of a newline.
TEST(exitDeathTest, InsertTextToStandardOutputOutsideTheShortPathIsInsertion) {
  using f = std::ios_base;
  struct row {
    const char* why;
    std::streamsize width = 0;
    char fill = ' ';
    f::fmtflags adjust = {};
    f::iostate before = f::goodbit;
    bool tied = false;
    bool unitbuf = false;
  };
  const row rows[] = {
      {.why = "a good stream"},
      {.why = "width, default adjustment", .width = 8, .fill = '*'},
      {.why = "width, left", .width = 8, .fill = '*', .adjust = f::left},
      {.why = "width, right", .width = 8, .fill = '*', .adjust = f::right},
      {.why = "width, internal", .width = 8, .fill = '*', .adjust = f::internal},
      {.why = "failbit", .before = f::failbit},
      {.why = "badbit", .before = f::badbit},
      {.why = "eofbit", .before = f::eofbit},
      {.why = "eofbit, with width", .width = 8, .before = f::eofbit},
      {.why = "tied to a stream holding text", .tied = true},
      {.why = "unitbuf", .unitbuf = true},
  };
  for (const row& r : rows) {
    for (const bool line : {false, true}) {
      SCOPED_TRACE(std::string(r.why) + (line ? ", a line" : ", a text"));
      std::string written[2];
      for (const bool ours : {false, true}) {
        SCOPED_TRACE(ours ? "pf::inserttext or pf::insertline" : "insertion");
        tempdir dir;
        EXPECT_EXIT(
            {
              redirect(dir.at("out.txt"), false);
              heldoutbuf held;
              std::ostream tie(&held);
              tie << "[held by the tie]";
              std::ostream& out = pf::out();
              out.clear(r.before);
              out.width(r.width);
              out.fill(r.fill);
              out.setf(r.adjust, f::adjustfield);
              out.tie(r.tied ? &tie : nullptr);
              if (r.unitbuf) {
                out.setf(f::unitbuf);
              } else {
                out.unsetf(f::unitbuf);
              }
              if (ours && line) {
                pf::insertline(out, "alpha", 5);
              } else if (ours) {
                pf::inserttext(out, "alpha", 5);
              } else if (line) {
                out << "alpha"
                    << "\n";
              } else {
                out << "alpha";
              }
              const f::iostate state = out.rdstate();
              const std::streamsize width = out.width();
              struct stat st {};
              ::fstat(1, &st);
              out.clear();
              out.width(0);
              out.tie(nullptr);
              out.unsetf(f::unitbuf);
              out << "|state " << state << ", width " << width << ", on the file at once "
                  << st.st_size;
              pf::exit(0);
            },
            ::testing::ExitedWithCode(0), stderr_is(""));
        written[ours ? 1 : 0] = dir.read("out.txt");
      }
      EXPECT_EQ(written[1], written[0]);
    }
  }
}

// Why: the error stream is tied to standard output, so a message follows all report text
// written before it, even on one shared file.
TEST(exitDeathTest, ErrorStreamFollowsWhatStandardOutputTook) {
  tempdir dir;
  EXPECT_EXIT(
      {
        redirect(dir.at("both.txt"), true);
        pf::out() << "F0\n";
        pf::err() << "message\n";
        pf::out() << "tail";
        pf::exit(3);
      },
      ::testing::ExitedWithCode(3), stderr_is(""));
  EXPECT_EQ(dir.read("both.txt"), "F0\nmessage\ntail");
}

// Why: pf::fatal writes the message and its detail with nothing added and ends with status 1.
TEST(fatalDeathTest, WritesMessageAndDetailAndEndsWithStatusOne) {
  struct row {
    const char* message;
    const char* detail;
  };
  const std::vector<row> rows = {{"Error:  Out of heap space", "\n"},
                                 {"Error:  Out of gcobject space", " gcstring()"},
                                 {"deallocate error", "\n"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.message);
    EXPECT_EXIT(pf::fatal(r.message, r.detail), ::testing::ExitedWithCode(1),
                stderr_is(std::string(r.message) + r.detail));
  }
}

struct fatalthrown {
  std::string text;
};

void throwinghandler(const char* message, const char* detail) {
  throw fatalthrown{std::string(message) + detail};
}

void returninghandler(const char*, const char* detail) {
  if (::write(2, "[handler]", 9) < 0 || detail == nullptr) std::_Exit(121);
}

// Why: a handler set with pf::setfatal runs first and may leave by throwing; one that returns is
// followed by the default, and pf::setfatal hands back the handler it replaced.
TEST(fatalDeathTest, HandlerRunsFirst) {
  EXPECT_EQ(pf::setfatal(throwinghandler), nullptr);
  std::string caught;
  try {
    pf::fatal("Error:  Out of heap space", "\n");
  } catch (const fatalthrown& e) {
    caught = e.text;
  }
  EXPECT_EQ(caught, "Error:  Out of heap space\n");
  EXPECT_EQ(pf::setfatal(returninghandler), throwinghandler);
  EXPECT_EXIT(pf::fatal("deallocate error", "\n"), ::testing::ExitedWithCode(1),
              stderr_is("[handler]deallocate error\n"));
  EXPECT_EQ(pf::setfatal(nullptr), returninghandler);
}

}  // namespace
