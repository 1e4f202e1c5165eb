// getline_test.cpp - getline into a gcstring against std::getline into a std::string.
//
// Every case reads the same bytes through two streams of the same kind, one into a gcstring and
// one into a std::string, and compares what a caller can see after each read: the text (the
// std::string's up to its first NUL), the state bits, the exception that escaped and, at the
// end, every byte left. The kinds of stream are those whose buffers differ where getline's
// fast path reads: a string stream, which holds the whole input; a file stream; a buffer that
// delivers a few bytes at a time, so that lines cross its refills; one with no get area at all,
// which delivers a byte per call; and one that throws partway.
#include <cstddef>
#include <functional>
#include <ios>
#include <istream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pfswitch.h"
#include "platform.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

using iostate = std::ios_base::iostate;

// Delivers `bytes` through a get area of at most `chunk` bytes, refilled when it is used up;
// with a chunk of 0 it has no get area and hands out one byte per uflow. After `failat` bytes
// (when given) the next refill throws.
class piecewise final : public std::streambuf {
 public:
  piecewise(std::string bytes, std::size_t chunk, std::size_t failat = std::string::npos)
      : bytes_(std::move(bytes)), chunk_(chunk), failat_(failat) {}

 protected:
  int_type underflow() override {
    if (gptr() != nullptr && gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (chunk_ == 0) return peekone(false);
    pos_ += static_cast<std::size_t>(egptr() - eback());
    if (pos_ >= failat_) throw std::runtime_error("the device failed");
    if (pos_ >= bytes_.size()) return traits_type::eof();
    const std::size_t n = std::min({chunk_, bytes_.size() - pos_, failat_ - pos_});
    char* at = bytes_.data() + pos_;
    setg(at, at, at + n);
    return traits_type::to_int_type(*at);
  }
  int_type uflow() override {
    if (chunk_ == 0) return peekone(true);
    return std::streambuf::uflow();
  }

 private:
  int_type peekone(bool take) {
    if (pos_ >= failat_) throw std::runtime_error("the device failed");
    if (pos_ >= bytes_.size()) return traits_type::eof();
    const int_type c = traits_type::to_int_type(bytes_[pos_]);
    if (take) ++pos_;
    return c;
  }

  std::string bytes_;
  std::size_t chunk_;
  std::size_t failat_;
  std::size_t pos_ = 0;
};

// An istream that owns its buffer.
class owning final : public std::istream {
 public:
  explicit owning(std::unique_ptr<std::streambuf> buffer)
      : std::istream(buffer.get()), buffer_(std::move(buffer)) {}

 private:
  std::unique_ptr<std::streambuf> buffer_;
};

// A way to make a stream over some bytes.
struct streamkind {
  const char* name;
  std::function<std::unique_ptr<std::istream>(const tempdir&, const std::string&)> make;
};

std::vector<streamkind> streamkinds() {
  const auto piecewisekind = [](std::size_t chunk) {
    return [chunk](const tempdir&, const std::string& bytes) -> std::unique_ptr<std::istream> {
      return std::make_unique<owning>(std::make_unique<piecewise>(bytes, chunk));
    };
  };
  return {
      {"a string stream",
       [](const tempdir&, const std::string& bytes) -> std::unique_ptr<std::istream> {
         return std::make_unique<std::istringstream>(bytes);
       }},
      {"a file stream",
       [](const tempdir& dir, const std::string& bytes) -> std::unique_ptr<std::istream> {
         static int files = 0;
         const std::string path = dir.write("input" + std::to_string(++files), bytes);
         return std::make_unique<std::ifstream>(path, std::ios::binary);
       }},
      {"a buffer of 7 bytes", piecewisekind(7)},
      {"a buffer of 1 byte", piecewisekind(1)},
      {"no buffer", piecewisekind(0)},
  };
}

enum class escaped { nothing, failure, other };

// What one read left for its caller to see.
struct seen {
  std::string text;
  iostate state = std::ios_base::goodbit;
  escaped how = escaped::nothing;
  bool operator==(const seen&) const = default;
};

std::string describe(const seen& s) {
  static const char* const hows[] = {"nothing escaped", "ios_base::failure escaped",
                                     "another exception escaped"};
  return "\"" + s.text + "\" (" + std::to_string(s.text.size()) + " bytes), state " +
         std::to_string(s.state) + ", " + hows[static_cast<int>(s.how)];
}

template <typename read>
escaped escapes(const read& r) {
  try {
    r();
  } catch (const std::ios_base::failure&) {
    return escaped::failure;
  } catch (const gcspaceerror&) {
    throw;
  } catch (...) {
    return escaped::other;
  }
  return escaped::nothing;
}

// Everything left in a stream's buffer, whatever its state, up to where the buffer throws.
std::string rest(std::istream& in) {
  std::string left;
  try {
    for (auto c = in.rdbuf()->sbumpc(); c != std::char_traits<char>::eof();
         c = in.rdbuf()->sbumpc())
      left += std::char_traits<char>::to_char_type(c);
  } catch (const std::runtime_error&) {
    left += "(the buffer threw)";
  }
  return left;
}

// Reads with both until the reference has failed twice, comparing after each read; each read
// that finds the stream good makes exactly one allocation and takes no cell on balance.
void readboth(std::istream& ours, std::istream& ref, char delim, const std::string& what) {
  gcstring target("old text");
  std::string reference = "old text";
  for (int count = 1, failures = 0; failures < 2; ++count) {
    ASSERT_LT(count, 100000) << what << ": the reads never reached the end";
    const bool good = ours.good();
    const std::uint64_t calls = gcalloccalls();
    const std::uint32_t cells = gcheldcells();
    seen got;
    seen want;
    got.how = escapes([&] {
      if (delim == '\n') {
        using std::getline;  // as a user writes it: the argument's own getline is taken
        getline(ours, target);
      } else {
        getline(ours, target, delim);
      }
    });
    want.how = escapes([&] { std::getline(ref, reference, delim); });
    got.text = target.str();
    got.state = ours.rdstate();
    want.text = reference.substr(0, reference.find('\0'));
    want.state = ref.rdstate();
    ASSERT_EQ(got, want) << what << ", read " << count << "\n  got:  " << describe(got)
                         << "\n  want: " << describe(want);
    EXPECT_EQ(gcalloccalls() - calls, good ? 1u : 0u) << what << ", read " << count;
    EXPECT_EQ(gcheldcells(), cells) << what << ", read " << count;
    if (!ref.good()) ++failures;
    if ((want.state & std::ios_base::badbit) != 0) break;
  }
  EXPECT_EQ(rest(ours), rest(ref)) << what << ": what is left differs";
}

const std::vector<std::pair<const char*, std::string>>& inputs() {
  static const std::vector<std::pair<const char*, std::string>> table = {
      {"empty", ""},
      {"one empty line", "\n"},
      {"empty lines", "\n\n\n"},
      {"a last line without its delimiter", "alpha\nbeta"},
      {"a last line with its delimiter", "alpha\nbeta\n"},
      {"one line without a delimiter", "alpha"},
      {"blanks kept at both ends", "  alpha \t\n\tbeta  \n"},
      {"carriage returns kept", "alpha\r\nbeta\r\n\r\n"},
      {"a NUL ends the text, not the line", "nul\0in the line\nnext\n\0\n"s},
      {"semicolons and NULs as delimiters", "a;b;\0;;c\0d\n;"s},
      {"bytes above 0x7F", "\xE9t\xE9\n\xFF\x80\n"},
      {"a line longer than any buffer", std::string(3000, 'x') + "\n" + std::string(300, 'y')},
      {"long lines of every length around 256",
       [] {
         std::string s;
         for (std::size_t n = 250; n < 262; ++n) s += std::string(n, 'a') + "\n";
         return s;
       }()},
  };
  return table;
}

}  // namespace

class getlinetest : public heaptest {};
class getlineDeathTest : public heaptest {};

// Each input, each kind of stream, each delimiter: the same texts, states and bytes left as
// std::getline, one block per read.
TEST_F(getlinetest, ReadsAsStdGetlineDoes) {
  const tempdir dir;
  for (const streamkind& kind : streamkinds()) {
    for (const auto& [name, bytes] : inputs()) {
      for (const char delim : {'\n', ';', '\0'}) {
        const std::string what = std::string(name) + " from " + kind.name + ", delimiter " +
                                 std::to_string(static_cast<int>(delim));
        const auto ours = kind.make(dir, bytes);
        const auto ref = kind.make(dir, bytes);
        readboth(*ours, *ref, delim, what);
      }
    }
  }
  EXPECT_EQ(gccheck(), "");
}

// A stream's exception mask acts as it does for std::getline: a failure at the end throws
// ios_base::failure when the mask asks for failbit or eofbit, with the text as std::getline
// leaves it.
TEST_F(getlinetest, TheExceptionMaskActsAsForStdGetline) {
  const tempdir dir;
  const iostate masks[] = {std::ios_base::failbit, std::ios_base::eofbit, std::ios_base::badbit,
                           std::ios_base::failbit | std::ios_base::eofbit};
  for (const streamkind& kind : streamkinds()) {
    for (const iostate mask : masks) {
      for (const char* bytes : {"", "last", "line\n", "a\nb"}) {
        const auto ours = kind.make(dir, bytes);
        const auto ref = kind.make(dir, bytes);
        ours->exceptions(mask);
        ref->exceptions(mask);
        readboth(*ours, *ref, '\n',
                 std::string(kind.name) + ", mask " + std::to_string(mask) + ", \"" + bytes + "\"");
      }
    }
  }
}

// A buffer that throws partway: badbit, the line read so far kept, and the buffer's exception
// rethrown exactly when the mask asks for badbit, as std::getline does.
TEST_F(getlinetest, ABufferThatThrowsLeavesBadbitAndThePartRead) {
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{4}}) {
    for (const std::size_t failat : {0, 3, 6, 9}) {
      for (const iostate mask : {std::ios_base::goodbit, std::ios_base::badbit}) {
        owning ours(std::make_unique<piecewise>("abc\ndefghij\n", chunk, failat));
        owning ref(std::make_unique<piecewise>("abc\ndefghij\n", chunk, failat));
        ours.exceptions(mask);
        ref.exceptions(mask);
        readboth(ours, ref, '\n',
                 "chunk " + std::to_string(chunk) + ", failing at " + std::to_string(failat) +
                     ", mask " + std::to_string(mask));
      }
    }
  }
}

// `while (getline(in, s))` sees every line, and a temporary stream can be read from.
TEST_F(getlinetest, TheReadingLoopSeesEveryLine) {
  std::istringstream in("one\n\nthree\nfour");
  std::vector<std::string> lines;
  gcstring s;
  while (getline(in, s)) lines.push_back(s.str());
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "three", "four"}));
  EXPECT_TRUE(in.eof() && in.fail() && !in.bad());
  EXPECT_EQ(s, "four");  // std::getline leaves the last line in place too
  getline(std::istringstream("first;second"), s, ';');
  EXPECT_EQ(s, "first");
}

// Under the throwing policy a line the heap cannot hold, in the arena or while it is gathered,
// throws gcspaceerror whatever the mask, leaves badbit and the string's old text, and leaks
// nothing.
TEST_F(getlinetest, ARefusedLineThrowsKeepsTheOldTextAndSetsBadbit) {
  reset(200, 12000);
  const gcexhaustion before = gcsetexhaustion(gcexhaustion::throwing);
  const struct {
    const char* name;
    std::string bytes;
    std::size_t refuseheap;  // the request of the general-purpose heap to refuse, 0 for none
    gcspaceerror::store store;
  } rows[] = {
      {"a line too long for the arena", std::string(300, 'x') + "\n", 0,
       gcspaceerror::store::arena},
      {"a last line too long for the arena", std::string(300, 'x'), 0, gcspaceerror::store::arena},
      {"no cell for the line", "short\n", 1, gcspaceerror::store::heap},
      {"no room to gather a last line", "short", 1, gcspaceerror::store::heap},
  };
  for (const auto& row : rows) {
    for (const iostate mask : {std::ios_base::goodbit, std::ios_base::badbit}) {
      SCOPED_TRACE(std::string(row.name) + ", mask " + std::to_string(mask));
      gcstring target("kept");
      std::istringstream in(row.bytes);
      in.exceptions(mask);
      const std::uint32_t cells = gcheldcells();
      const std::uint64_t obtained = pf::heapobtained();
      if (row.refuseheap != 0) pf::heapfailat(row.refuseheap);
      try {
        getline(in, target);
        ADD_FAILURE() << "nothing was thrown";
      } catch (const gcspaceerror& e) {
        EXPECT_EQ(e.which(), row.store);
        EXPECT_STREQ(e.operation(), "getline");
      }
      pf::heapfailat(0);
      EXPECT_TRUE(in.bad());
      EXPECT_EQ(target, "kept");
      EXPECT_EQ(countof(target), 1);
      EXPECT_EQ(gcheldcells(), cells);
      EXPECT_EQ(pf::heapobtained(), obtained);
      EXPECT_EQ(gccheck(), "");
    }
  }
  gcsetexhaustion(before);
}

// Under the fatal policy the process ends with the heap's message, as for any construction.
TEST_F(getlineDeathTest, ARefusedLineEndsTheProcessUnderTheFatalPolicy) {
  reset(200, 12000);
  EXPECT_EXIT(
      {
        gcstring target;
        std::istringstream in(std::string(300, 'x') + "\n");
        getline(in, target);
      },
      ::testing::ExitedWithCode(1), stderr_is("Error:  Out of gcobject space getline"));
  EXPECT_EXIT(
      {
        gcstring target;
        std::istringstream in("a last line");
        pf::heapfailat(1);
        getline(in, target);
      },
      ::testing::ExitedWithCode(1), stderr_is("Error:  Out of heap space\n"));
}
