// streams_test.cpp - pfskipws, pfget, pfreadline and pfwrite against the library functions
// they stand for. Every case runs the same input through both and compares all a caller can
// see: the bytes consumed, every byte of the caller's array (up to the NUL and past it), the
// state bits, the exception that escapes, the flushes of a tie, the syncs of a unitbuf stream,
// the bytes written and the width left behind. gcount() is left unspecified by the primitives
// and is not compared.
//
// The reads run on every path they have: the text-mode file's bulk scan (with the input also
// placed across its 64 KiB block boundary), the generic loop over a string stream and over a
// buffer that hands out one character per underflow, on streams tied and not, good and not.
// The reads never ask the stream's locale, so a stream with a locale of its own is read as the
// library reads a stream in the classic locale.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <locale>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "linemodel.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

using iostate = std::ios_base::iostate;
constexpr iostate kGood = std::ios_base::goodbit;
constexpr iostate kEof = std::ios_base::eofbit;
constexpr iostate kFail = std::ios_base::failbit;
constexpr iostate kBad = std::ios_base::badbit;
constexpr std::size_t kBlock = std::size_t{64} * 1024;
constexpr std::size_t kNever = static_cast<std::size_t>(-1);

// What the test buffers throw: of no standard type, so it cannot pass for the failure that a
// stream's exceptions mask raises.
struct bufferfault {};

enum class escaped { nothing, failure, bufferfault, other };

template <typename F>
escaped capture(F&& f) {
  try {
    f();
  } catch (const bufferfault&) {
    return escaped::bufferfault;
  } catch (const std::ios_base::failure&) {
    return escaped::failure;
  } catch (...) {
    return escaped::other;
  }
  return escaped::nothing;
}

const char* nameof(escaped e) {
  switch (e) {
    case escaped::nothing:
      return "nothing escaped";
    case escaped::failure:
      return "ios_base::failure escaped";
    case escaped::bufferfault:
      return "the buffer's exception escaped";
    case escaped::other:
      return "another exception escaped";
  }
  return "?";
}

std::string statename(iostate s) {
  if (s == kGood) return "good";
  std::string name;
  if ((s & kEof) != 0) name += "eof|";
  if ((s & kFail) != 0) name += "fail|";
  if ((s & kBad) != 0) name += "bad|";
  name.pop_back();
  return name;
}

// Bytes outside printable ASCII spelled \xHH; at most `limit` bytes shown.
std::string shown(std::string_view s, std::size_t limit = 60) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

// An input buffer over a text that hands out `chunk` characters per underflow and throws
// bufferfault from the underflow that would hand out the character at `throwat`.
class scriptedbuf final : public std::streambuf {
 public:
  explicit scriptedbuf(std::string text, std::size_t chunk = 1, std::size_t throwat = kNever)
      : text_(std::move(text)), chunk_(chunk), throwat_(throwat) {}

  std::size_t consumed() const {
    return gptr() == nullptr ? 0 : static_cast<std::size_t>(gptr() - text_.data());
  }
  int throws() const { return throws_; }

 protected:
  int_type underflow() override {
    const std::size_t at = consumed();
    if (at >= throwat_) {
      ++throws_;
      throw bufferfault{};
    }
    if (at >= text_.size()) return traits_type::eof();
    const std::size_t end = std::min({at + chunk_, text_.size(), throwat_});
    setg(text_.data() + at, text_.data() + at, text_.data() + end);
    return traits_type::to_int_type(text_[at]);
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t throwat_;
  int throws_ = 0;
};

// An output buffer with no put area, so every character reaches overflow or xsputn. It takes
// at most `room` bytes in all, refusing the rest; the write that would take the byte at
// `throwat` throws bufferfault instead. sync() is counted, and fails or throws when told to.
class sinkbuf final : public std::streambuf {
 public:
  std::string bytes;
  std::size_t room = kNever;
  std::size_t throwat = kNever;
  int syncresult = 0;
  bool syncthrows = false;
  int syncs = 0;

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (!take(traits_type::to_char_type(c))) return traits_type::eof();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize put = 0;
    while (put < n && take(s[put])) ++put;
    return put;
  }
  int sync() override {
    ++syncs;
    if (syncthrows) throw bufferfault{};
    return syncresult;
  }

 private:
  bool take(char c) {
    if (bytes.size() >= throwat) throw bufferfault{};
    if (bytes.size() >= room) return false;
    bytes += c;
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Reads.

struct readop {
  enum kind { skipws, get, readline } what;
  std::streamsize n = 0;
  char delim = '\n';
};

std::string nameof(const readop& op) {
  const std::string delim = shown(std::string(1, op.delim));
  switch (op.what) {
    case readop::skipws:
      return "skipws";
    case readop::get:
      return "get(n=" + std::to_string(op.n) + ", '" + delim + "')";
    case readop::readline:
      return "readline(n=" + std::to_string(op.n) + ", '" + delim + "')";
  }
  return "?";
}

// The caller's array: larger than any n used, and filled before each read with bytes that vary
// by position, so that a byte stored past the NUL, or a NUL missing, shows.
constexpr std::size_t kStore = 300;
using store = std::array<char, kStore>;

store freshstore() {
  store s{};
  for (std::size_t i = 0; i < kStore; ++i) s[i] = static_cast<char>(0x80 + i % 61);
  return s;
}

// Everything one read leaves for its caller to see.
struct readresult {
  iostate state = kGood;
  escaped how = escaped::nothing;
  store stored{};
  int tieflushes = 0;

  bool operator==(const readresult&) const = default;
};

// Where two results' arrays first differ, for the message of a difference.
std::string storediffer(const readresult& got, const readresult& want) {
  const auto at = std::mismatch(got.stored.begin(), got.stored.end(), want.stored.begin());
  if (at.first == got.stored.end()) return "";
  return "\n  the arrays first differ at byte " + std::to_string(at.first - got.stored.begin());
}

std::string describe(const readresult& r) {
  const auto* const nul = std::find(r.stored.begin(), r.stored.end(), '\0');
  const std::string text(r.stored.begin(), nul);
  return statename(r.state) + ", " + nameof(r.how) + ", stored \"" + shown(text) + "\"" +
         (nul == r.stored.end() ? " with no NUL" : "") + ", tie flushed " +
         std::to_string(r.tieflushes) + " times";
}

// The same read, by the primitive (`ours`) or by the library calls it stands for.
readresult apply(const readop& op, std::istream& in, const sinkbuf* tie, bool ours) {
  readresult r;
  r.stored = freshstore();
  char* s = r.stored.data();
  r.how = capture([&] {
    switch (op.what) {
      case readop::skipws:
        if (ours) {
          pfskipws(in);
        } else {
          in >> std::ws;
        }
        break;
      case readop::get:
        if (ours) {
          pfget(in, s, op.n, op.delim);
        } else {
          in.get(s, op.n, op.delim);
        }
        break;
      case readop::readline:
        if (ours) {
          pfreadline(in, s, op.n, op.delim);
        } else {
          in >> std::ws;
          in.get(s, op.n, op.delim);
          in >> std::ws;
        }
        break;
    }
  });
  r.state = in.rdstate();
  r.tieflushes = tie != nullptr ? tie->syncs : 0;
  return r;
}

// What is left in a stream's buffer, taken without regard to its state.
std::string remaining(std::istream& in) {
  in.clear();
  return {std::istreambuf_iterator<char>(in.rdbuf()), std::istreambuf_iterator<char>()};
}

// A read drawn from `rng`: the line read the program makes, and skips and gets of the sizes
// that matter (none stored, one stored, the peek after the last) with the newline and other
// delimiters.
readop drawop(std::mt19937& rng) {
  static constexpr std::streamsize kSizes[] = {0, 1, 2, 3, 255};
  static constexpr char kDelims[] = {' ', '\0', '\xFF', 'a', '\t'};
  switch (rng() % 10) {
    case 0:
    case 1:
      return {readop::skipws};
    case 2:
    case 3:
    case 4:
      return {readop::readline, 255, '\n'};
    default: {
      const std::streamsize n = kSizes[rng() % std::size(kSizes)];
      const char delim = rng() % 2 == 0 ? '\n' : kDelims[rng() % std::size(kDelims)];
      return {readop::get, n, delim};
    }
  }
}

// One side of a comparison: a stream and the tie whose flushes it counts, if any.
struct side {
  std::istream& in;
  const sinkbuf* tie;
};

// Runs the reads drawn from `seed` on both sides, comparing after each. Without a limit it goes
// to the end of the input and a few reads beyond, clearing the state now and then so that a
// failed get does not stop the run early; with one it stops after `limit` reads. Then it
// compares what remains. Returns the number of reads made, or nothing after reporting the
// first difference.
std::optional<std::size_t> runreads(side ours, side ref, std::uint32_t seed,
                                    std::optional<std::size_t> limit, const std::string& what) {
  std::mt19937 rng(seed);
  std::size_t count = 0;
  int beyond = -1;  // reads made since the reference first reached the end
  for (;;) {
    if (limit ? count == *limit : beyond == 4) break;
    if (count == 1'000'000) {
      ADD_FAILURE() << what << ": the reads never reached the end of the input";
      return std::nullopt;
    }
    const readop op = drawop(rng);
    const readresult want = apply(op, ref.in, ref.tie, false);
    const readresult got = apply(op, ours.in, ours.tie, true);
    ++count;
    if (!(got == want)) {
      ADD_FAILURE() << what << ", seed " << seed << ", read " << count << ": " << nameof(op)
                    << "\n  got:  " << describe(got) << "\n  want: " << describe(want)
                    << storediffer(got, want);
      return std::nullopt;
    }
    if (beyond < 0 && (want.state & kEof) != 0) beyond = 0;
    if (beyond >= 0) {
      ++beyond;
      if (beyond == 2) {  // read again after clear() at the end
        ours.in.clear();
        ref.in.clear();
      }
    } else if ((want.state & kFail) != 0 && rng() % 2 == 0) {
      ours.in.clear();
      ref.in.clear();
    }
  }
  const std::string gotrest = remaining(ours.in);
  const std::string wantrest = remaining(ref.in);
  if (gotrest != wantrest) {
    ADD_FAILURE() << what << ", seed " << seed << ", after " << count
                  << " reads, what remains differs: " << firstdifference(gotrest, wantrest);
    return std::nullopt;
  }
  return count;
}

// The inputs that matter, by name.
std::vector<std::pair<std::string, std::string>> tableinputs() {
  const auto line = [](std::size_t n) { return std::string(n, 'x'); };
  std::string everybyte;  // each value between blanks, so that a skip shows which are spaces
  for (int c = 0; c < 256; ++c) everybyte += " "s + static_cast<char>(c) + "y\n";
  // Each value again after a run of mixed whitespace whose length goes from 0 to 40, so that
  // it falls in every position of a 16-byte group and after groups that are all whitespace.
  std::string everybyteafterruns;
  static constexpr char kWhite[] = " \t\n\v\f\r";
  for (int c = 0; c < 256; ++c) {
    for (int i = 0; i < c % 41; ++i) everybyteafterruns += kWhite[(c + i) % 6];
    everybyteafterruns += static_cast<char>(c);
  }
  return {
      {"empty", ""},
      {"every kind of whitespace", " \t\n\v\f\r"},
      {"blanks", "   "},
      {"tabs", "\t\t\t"},
      {"newlines", "\n\n\n"},
      {"vertical tabs", "\v\v\v"},
      {"form feeds", "\f\f\f"},
      {"carriage returns", "\r\r\r"},
      {"bytes next to the whitespace range", " \x08\n\x0E\n\x1C\n\x1F\n\x85\n\xA0\n\x7F\n"},
      {"every byte value", everybyte},
      {"every byte value after runs of whitespace", everybyteafterruns},
      {"leading blanks", "   \t \v alpha\n"},
      {"commas and tabs", ",, \t,alpha,\n\t,beta\t\n,\n\t"},
      {"trailing blanks", "alpha  \t \n  beta \t"},
      {"blank lines", "alpha\n\n\n   \n\t\n\f\nbeta\n"},
      {"line of 253", line(253) + "\nnext\n"},
      {"line of 254", line(254) + "\nnext\n"},
      {"line of 255", line(255) + "\nnext\n"},
      {"line of 300", line(300) + "\nnext\n"},
      {"line of 508", line(508) + "\nnext\n"},
      {"line of 253 at the end", line(253)},
      {"line of 254 at the end with newline", "first\n" + line(254) + "\n"},
      {"line of 254 at the end without newline", "first\n" + line(254)},
      {"line of 255 at the end", line(255)},
      {"NUL and 0xFF in lines",
       "ab\0cd\xFF"
       "ef\n\0\n\xFF\xFF\n  \0 x\n"s},
      {"line ends at the end of the input", "alpha\nbeta"},
      {"255th character a blank", line(254) + " tail\n"},
      {"254th character a blank", line(253) + " \ntail\n"},
      {"line of 254 then blanks", line(254) + "   \t\n  next"},
      {"CR LF lines", "alpha\r\nbeta\r\n\r\n"},
      {"0x1A inside",
       "ab\x1A"
       "cd\n"},
  };
}

// A seeded input over bytes that make the edges likely: runs of one byte, some near the
// 254-character piece and some long.
std::string randominput(std::mt19937& rng) {
  static constexpr char kAlphabet[] = {'a',  'b',  'c',  ' ',  '\t',  '\n',
                                       '\v', '\f', '\r', '\0', '\xFF'};
  const std::size_t length = rng() % 1001;
  std::string s;
  while (s.size() < length) {
    const char c = kAlphabet[rng() % std::size(kAlphabet)];
    std::size_t run = 0;
    switch (rng() % 8) {
      case 0:
        run = 248 + rng() % 12;
        break;
      case 1:
        run = rng() % 600;
        break;
      default:
        run = 1 + rng() % 4;
        break;
    }
    s.append(std::min(run, length - s.size()), c);
  }
  return s;
}

std::vector<std::pair<std::string, std::string>> allinputs() {
  auto inputs = tableinputs();
  std::mt19937 rng(20240517);
  for (int i = 0; i < 300; ++i)
    inputs.emplace_back("random " + std::to_string(i), randominput(rng));
  return inputs;
}

// Where the reads under test run. A text file's reference is a string stream over what the file
// delivers; the others read the input as it is.
struct streamkind {
  const char* name;
  enum { textfile, stringstream, onechar } source;
  std::size_t padding = 0;  // bytes of `pad` placed in the file before the input
  char pad = '\r';
  bool tied = false;
  bool imbued = false;  // the stream under test has oddlocale(); its reference the classic one
};

// A locale in which ',' is whitespace and the tab is not: a read that asked the stream's locale
// would skip what the classic locale keeps and keep what it skips.
std::locale oddlocale() {
  struct oddctype final : std::ctype<char> {
    oddctype() : std::ctype<char>(table()) {}
    static const mask* table() {
      static const std::array<mask, table_size> odd = [] {
        std::array<mask, table_size> t{};
        std::copy(classic_table(), classic_table() + table_size, t.begin());
        t[static_cast<unsigned char>(',')] |= space;
        t[static_cast<unsigned char>('\t')] &= static_cast<mask>(~space);
        return t;
      }();
      return odd.data();
    }
  };
  return {std::locale::classic(), new oddctype};  // the locale owns the facet
}

// The input starts at file offset `padding`, so the byte at 65536 - padding is the first of
// the second block: CRs are dropped, so the first block holds only the input's first bytes, or
// (past 65536) nothing at all; blanks are delivered, and the reads work through them first.
const streamkind kKinds[] = {
    {"textfile", streamkind::textfile},
    {"textfile_tied", streamkind::textfile, 0, '\r', true},
    {"istringstream", streamkind::stringstream},
    {"istringstream_tied", streamkind::stringstream, 0, '\r', true},
    {"one_char_per_underflow", streamkind::onechar},
    {"istringstream_own_locale", streamkind::stringstream, 0, '\r', false, true},
    {"textfile_tied_own_locale", streamkind::textfile, 0, '\r', true, true},
    {"textfile_byte_255_starts_block_2_after_CRs", streamkind::textfile, kBlock - 255},
    {"textfile_byte_254_starts_block_2_after_CRs", streamkind::textfile, kBlock - 254},
    {"textfile_byte_3_starts_block_2_after_CRs", streamkind::textfile, kBlock - 3},
    {"textfile_byte_1_starts_block_2_after_CRs", streamkind::textfile, kBlock - 1},
    {"textfile_byte_0_starts_block_2_after_CRs", streamkind::textfile, kBlock},
    {"textfile_block_1_all_CRs_input_at_2", streamkind::textfile, kBlock + 2},
    {"textfile_byte_254_starts_block_2_after_blanks", streamkind::textfile, kBlock - 254, ' '},
    {"textfile_byte_1_starts_block_2_after_blanks", streamkind::textfile, kBlock - 1, ' '},
    {"textfile_input_at_1_in_block_2_after_blanks", streamkind::textfile, kBlock + 1, ' '},
};

// Both sides of one run: the stream under test and its reference, each with its tie.
class readpair {
 public:
  readpair(const streamkind& kind, const std::string& file, const std::string& content,
           const std::string& raw) {
    switch (kind.source) {
      case streamkind::textfile:
        ours_ = std::make_unique<pftextfile>(file.c_str());
        break;
      case streamkind::stringstream:
        ours_ = std::make_unique<std::istringstream>(raw);
        break;
      case streamkind::onechar:
        onechar_ = std::make_unique<scriptedbuf>(raw);
        ours_ = std::make_unique<std::istream>(onechar_.get());
        break;
    }
    ref_ = std::make_unique<std::istringstream>(content);
    if (kind.imbued) ours_->imbue(oddlocale());
    if (kind.tied) {
      ours_->tie(&ourtie_);
      ref_->tie(&reftie_);
    }
  }

  side ours() const { return {*ours_, ours_->tie() != nullptr ? &ourtiebuf_ : nullptr}; }
  side ref() const { return {*ref_, ref_->tie() != nullptr ? &reftiebuf_ : nullptr}; }

 private:
  sinkbuf ourtiebuf_;
  sinkbuf reftiebuf_;
  std::ostream ourtie_{&ourtiebuf_};
  std::ostream reftie_{&reftiebuf_};
  std::unique_ptr<scriptedbuf> onechar_;
  std::unique_ptr<std::istream> ours_;
  std::unique_ptr<std::istream> ref_;
};

void PrintTo(const streamkind& kind, std::ostream* os) { *os << kind.name; }

class readsweep : public ::testing::TestWithParam<streamkind> {};

// Each input is read to its end and beyond by a seeded sequence of reads, and read again from
// the start by a prefix of the same sequence that stops partway, so that what remains is
// compared where it is not empty.
TEST_P(readsweep, SameAsTheLibraryOverEveryInput) {
  const streamkind& kind = GetParam();
  tempdir dir;
  int differing = 0;
  std::uint32_t seed = 1;
  bool tieflushed = false;
  for (const auto& [name, raw] : allinputs()) {
    const std::string filebytes = std::string(kind.padding, kind.pad) + raw;
    const std::string content = kind.source == streamkind::textfile ? delivered(filebytes) : raw;
    const std::string file =
        kind.source == streamkind::textfile ? dir.write("in.txt", filebytes) : "";
    const std::string what = std::string(name) + " (\"" + shown(raw) + "\")";
    ++seed;
    std::optional<std::size_t> reads;
    {
      const readpair both(kind, file, content, raw);
      reads = runreads(both.ours(), both.ref(), seed, std::nullopt, what);
      if (both.ref().tie != nullptr && both.ref().tie->syncs > 0) tieflushed = true;
    }
    if (reads) {
      const readpair both(kind, file, content, raw);
      reads = runreads(both.ours(), both.ref(), seed, seed % *reads, what + ", stopped partway");
    }
    if (!reads && ++differing == 10) {
      FAIL() << "more differences not shown";
    }
  }
  if (kind.tied) {
    EXPECT_TRUE(tieflushed) << "the library never flushed the tie, so its count compared nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(kinds, readsweep, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<streamkind>& info) {
                           return std::string(info.param.name);
                         });

// A read on a stream that is not good reads nothing and sets what the library's sentry sets
// (failbit, and the exception it raises when the mask asks), and a get still stores its NUL.
TEST(readprimitives, StreamNotGoodBeforeTheRead) {
  const std::string raw = "  alpha\nbeta";
  const iostate states[] = {kEof, kFail, kBad, kEof | kFail, kFail | kBad};
  const iostate masks[] = {kGood, kFail, kEof};
  const readop ops[] = {{readop::skipws},       {readop::get, 255, '\n'},
                        {readop::get, 2, '\n'}, {readop::get, 1, '\n'},
                        {readop::get, 0, '\n'}, {readop::readline, 255, '\n'}};
  const streamkind kinds[] = {kKinds[0], kKinds[2], kKinds[3]};
  tempdir dir;
  const std::string file = dir.write("in.txt", raw);
  for (const streamkind& kind : kinds) {
    for (const iostate initial : states) {
      for (const iostate mask : masks) {
        for (const readop& op : ops) {
          SCOPED_TRACE(std::string(kind.name) + ", " + statename(initial) + " before, mask " +
                       statename(mask) + ", " + nameof(op));
          const readpair both(kind, file, raw, raw);
          for (const side& s : {both.ours(), both.ref()}) {
            s.in.setstate(initial);
            capture([&] { s.in.exceptions(mask); });
          }
          const readresult want = apply(op, both.ref().in, both.ref().tie, false);
          const readresult got = apply(op, both.ours().in, both.ours().tie, true);
          EXPECT_EQ(got, want) << "\n  got:  " << describe(got) << "\n  want: " << describe(want)
                               << storediffer(got, want);
          EXPECT_EQ(remaining(both.ours().in), remaining(both.ref().in));
        }
      }
    }
  }
}

// A line read with a delimiter that is not whitespace leaves the delimiter in the stream, so
// the next read finds it first, after the whitespace if there is any, and stores nothing: that
// read fails, as std::ws and get() make it, wherever the line lies in the file's block. A step
// of one character takes the delimiter, and the lines between delimiters are read whole. Each
// sequence starts with a read that is not a line's, so that the lines are read from the block
// already in memory.
TEST(readprimitives, ReadlineWithADelimiterThatIsNotWhitespace) {
  const auto line = [](char delim) { return readop{readop::readline, 255, delim}; };
  const readop step{readop::get, 2, '\n'};  // takes the one character next, a delimiter too
  const readop skip{readop::skipws};
  const readop take{readop::get, 2, ','};  // takes one character that is not ','
  struct row {
    const char* why;
    std::string raw;
    std::vector<readop> ops;
  };
  const std::vector<row> rows = {
      {"the delimiter first, then lines between delimiters",
       ",abc,,de f ,\tg h\t,",
       {skip, line(','), step, line(','), line(','), step, line(','), step, line(','), step,
        line(','), line(','), step, line(',')}},
      {"the delimiter after leading whitespace",
       "x  \t\n,abc, \v,def",
       {take, line(','), step, line(','), line(','), step, line(','), step, line(',')}},
      {"a line of one character, then the delimiter after whitespace",
       "\n y, \n,z,",
       {skip, line(','), line(','), step, line(','), line(','), step, line(',')}},
      {"NUL and 0xFF as delimiters",
       " \0ab\0 \xFF"
       "cd\xFF\xFF"
       "ef"s,
       {skip, line('\0'), step, line('\0'), line('\0'), step, line('\xFF'), line('\xFF'), step,
        line('\xFF'), step, line('\xFF'), step, line('\xFF')}},
  };
  tempdir dir;
  for (const streamkind& kind : kKinds) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(kind.name) + ", " + r.why);
      const std::string filebytes = std::string(kind.padding, kind.pad) + r.raw;
      const std::string content =
          kind.source == streamkind::textfile ? delivered(filebytes) : r.raw;
      const std::string file =
          kind.source == streamkind::textfile ? dir.write("in.txt", filebytes) : "";
      const readpair both(kind, file, content, r.raw);
      int count = 0;
      for (const readop& op : r.ops) {
        const readresult want = apply(op, both.ref().in, both.ref().tie, false);
        const readresult got = apply(op, both.ours().in, both.ours().tie, true);
        ++count;
        EXPECT_EQ(got, want) << "read " << count << ": " << nameof(op)
                             << "\n  got:  " << describe(got) << "\n  want: " << describe(want)
                             << storediffer(got, want);
        if ((want.state & kFail) != 0) {
          both.ours().in.clear();
          both.ref().in.clear();
        }
      }
      EXPECT_EQ(remaining(both.ours().in), remaining(both.ref().in));
    }
  }
}

// A buffer that throws from underflow partway through a read: the stream turns bad, and the
// buffer's own exception goes on exactly when badbit is in the mask, as the library does. A
// failbit or eofbit in the mask raises ios_base::failure instead, when the read sets that bit.
TEST(readprimitives, BufferThatThrowsFromUnderflow) {
  const std::string text = "  \t alpha beta\n" + std::string(260, 'x') + "\n  gamma\n  ";
  // Throws before the first character, in the leading blanks, at the first letter, inside the
  // words, around the 254-character piece of the long line, and at the end of the text.
  const std::size_t throwats[] = {0,   1,   2,   4,   5,   9,   10,  15,         16,
                                  100, 269, 270, 274, 275, 276, 280, text.size()};
  const std::size_t chunks[] = {1, 16};
  const iostate masks[] = {kGood, kBad, kFail, kEof, kBad | kFail | kEof};
  const readop ops[] = {{readop::skipws},
                        {readop::get, 255, '\n'},
                        {readop::get, 3, ' '},
                        {readop::readline, 255, '\n'}};
  for (const std::size_t throwat : throwats) {
    for (const std::size_t chunk : chunks) {
      for (const iostate mask : masks) {
        for (const readop& op : ops) {
          SCOPED_TRACE("throws at " + std::to_string(throwat) + ", " + std::to_string(chunk) +
                       " per underflow, mask " + statename(mask) + ", " + nameof(op));
          scriptedbuf ourbuf(text, chunk, throwat);
          scriptedbuf refbuf(text, chunk, throwat);
          std::istream ours(&ourbuf);
          std::istream ref(&refbuf);
          ours.exceptions(mask);
          ref.exceptions(mask);
          // Until the throw. A read that stops at a character it does not take, or fails there,
          // is followed by a step past that character on both sides; it is in the get area
          // already, so the step reaches no underflow.
          for (int step = 0; step < 1000 && refbuf.throws() == 0; ++step) {
            const std::size_t before = refbuf.consumed();
            const readresult want = apply(op, ref, nullptr, false);
            const readresult got = apply(op, ours, nullptr, true);
            ASSERT_EQ(got, want) << "read " << step + 1 << "\n  got:  " << describe(got)
                                 << "\n  want: " << describe(want) << storediffer(got, want);
            ASSERT_EQ(ourbuf.consumed(), refbuf.consumed()) << "read " << step + 1;
            ASSERT_EQ(ourbuf.throws(), refbuf.throws()) << "read " << step + 1;
            if (refbuf.throws() > 0) {
              if ((mask & kBad) != 0) {
                EXPECT_EQ(got.how, escaped::bufferfault);
              }
              break;
            }
            if ((want.state & kFail) != 0) {
              ours.clear();
              ref.clear();
            }
            if (refbuf.consumed() == before) {
              ours.rdbuf()->sbumpc();
              ref.rdbuf()->sbumpc();
            }
          }
          ASSERT_EQ(refbuf.throws(), 1) << "the row never reached the throw";
          for (int step = 0; step < 2; ++step) {
            const readresult want = apply(op, ref, nullptr, false);
            const readresult got = apply(op, ours, nullptr, true);
            EXPECT_EQ(got, want) << "past the throw\n  got:  " << describe(got)
                                 << "\n  want: " << describe(want) << storediffer(got, want);
          }
          EXPECT_EQ(ourbuf.consumed(), refbuf.consumed());
        }
      }
    }
  }
}

// A text file whose read fails: the buffer sets badbit on its stream from underflow, which
// throws ios_base::failure out of underflow when badbit is in the mask. The bulk path must
// see that exception as the library's loop does.
TEST(readprimitives, TextFileWhoseReadFails) {
  {
    pftextfile probe("/proc/self/mem");
    if (probe.rdstate() != kGood || probe.get() != std::char_traits<char>::eof() ||
        probe.error() == 0)
      GTEST_SKIP() << "/proc/self/mem does not open and then fail to read here";
  }
  const iostate masks[] = {kGood, kBad, kFail, kEof};
  const readop ops[] = {{readop::skipws}, {readop::get, 255, '\n'}, {readop::readline, 255, '\n'}};
  for (const iostate mask : masks) {
    for (const readop& op : ops) {
      SCOPED_TRACE("mask " + statename(mask) + ", " + nameof(op));
      pftextfile ours("/proc/self/mem");
      pftextfile ref("/proc/self/mem");
      ours.exceptions(mask);
      ref.exceptions(mask);
      for (int step = 0; step < 3; ++step) {
        const readresult want = apply(op, ref, nullptr, false);
        const readresult got = apply(op, ours, nullptr, true);
        EXPECT_EQ(got, want) << "read " << step + 1 << "\n  got:  " << describe(got)
                             << "\n  want: " << describe(want) << storediffer(got, want);
      }
      EXPECT_EQ(ours.error(), ref.error());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A thread cancelled inside a read or a write.

#ifndef LINEPAIR_SANITIZED
// Not under the sanitizers: a cancelled thread unwinds through the C library's unwinder, which
// does not tell AddressSanitizer that the frames it leaves are gone, and the sanitizer's runtime
// then stops on an internal check of its own the next time the thread throws.

// A buffer whose underflow and overflow wait in pause(), a cancellation point, once they have
// said so.
class waitingbuf final : public std::streambuf {
 public:
  std::atomic<bool> waiting{false};

 protected:
  int_type underflow() override { return wait(); }
  int_type overflow(int_type) override { return wait(); }

 private:
  int_type wait() {
    waiting = true;
    for (;;) ::pause();
  }
};

struct cancelcase {
  const char* name;
  enum { skipws, get, readline, write } what;
  bool textfile;        // a pftextfile on a FIFO; otherwise a stream over a waitingbuf
  const char* written;  // what the FIFO holds before the read, which then waits for more
};

// What a cancelled thread works on. The streams outlive it, so their state can be looked at
// after it has ended.
struct canceljob {
  const cancelcase* c = nullptr;
  waitingbuf buf;
  std::unique_ptr<std::istream> in;
  std::unique_ptr<std::ostream> out;
  std::atomic<bool> started{false};
};

void* runcancelled(void* arg) {
  auto* job = static_cast<canceljob*>(arg);
  char s[8];
  job->started = true;
  switch (job->c->what) {
    case cancelcase::skipws:
      pfskipws(*job->in);
      break;
    case cancelcase::get:
      pfget(*job->in, s, sizeof s, '\n');
      break;
    case cancelcase::readline:
      pfreadline(*job->in, s, sizeof s, '\n');
      break;
    case cancelcase::write:
      pfwrite(*job->out, "alpha");
      break;
  }
  return nullptr;
}

// A thread's cancellation unwinds its stack with an exception that a handler must pass on,
// or the process is ended. Each read and the write, on each path, must let it go on and leave
// the stream bad, as the library's functions do: the thread ends cancelled. The text file waits
// in read(2) on a FIFO that is held open for writing; what the FIFO already holds decides which
// step of the read is waiting: the first skip, the line, or the skip after it.
TEST(streamcancellation, ACancelledThreadEndsCancelledAndTheStreamBad) {
  const cancelcase cases[] = {
      {"pfskipws, generic", cancelcase::skipws, false, ""},
      {"pfget, generic", cancelcase::get, false, ""},
      {"pfreadline, generic", cancelcase::readline, false, ""},
      {"pfwrite", cancelcase::write, false, ""},
      {"pfskipws, text file", cancelcase::skipws, true, "  "},
      {"pfget, text file, in the line", cancelcase::get, true, "ab"},
      {"pfreadline, text file, before the line", cancelcase::readline, true, " \n"},
      {"pfreadline, text file, in the line", cancelcase::readline, true, "  ab"},
      {"pfreadline, text file, after the line", cancelcase::readline, true, "ab\n "},
  };
  tempdir dir;
  int serial = 0;
  for (const cancelcase& c : cases) {
    SCOPED_TRACE(c.name);
    canceljob job;
    job.c = &c;
    int writer = -1;
    if (c.textfile) {
      const std::string fifo = dir.path() + "/fifo" + std::to_string(serial++);
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      // Open for writing too, so that the reader's open does not wait and its read does.
      writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(writer, 0);
      const std::size_t n = std::strlen(c.written);
      ASSERT_EQ(::write(writer, c.written, n), static_cast<ssize_t>(n));
      job.in = std::make_unique<pftextfile>(fifo.c_str());
    } else if (c.what == cancelcase::write) {
      job.out = std::make_unique<std::ostream>(&job.buf);
    } else {
      job.in = std::make_unique<std::istream>(&job.buf);
    }
    pthread_t thread;
    ASSERT_EQ(::pthread_create(&thread, nullptr, runcancelled, &job), 0);
    if (c.textfile) {
      // The thread reaches no cancellation point before the call, and inside it every read is
      // one. It is given a moment to take what the FIFO holds and wait for more; a cancellation
      // that comes sooner is taken at an earlier read of the same call.
      while (!job.started) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } else {
      while (!job.buf.waiting) std::this_thread::yield();
    }
    ASSERT_EQ(::pthread_cancel(thread), 0);
    void* result = nullptr;
    ASSERT_EQ(::pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    const std::ios& stream = job.in != nullptr ? static_cast<const std::ios&>(*job.in)
                                               : static_cast<const std::ios&>(*job.out);
    EXPECT_TRUE(stream.bad()) << statename(stream.rdstate());
    if (writer >= 0) ::close(writer);
  }
}
#endif

// ---------------------------------------------------------------------------------------------
// pfwrite

// One insertion's setting: the text, the stream's format and state, and the sink's behaviour.
struct writecase {
  const char* why;
  const char* text;
  std::streamsize width = 0;
  char fill = ' ';
  std::ios_base::fmtflags adjust = {};
  iostate before = kGood;
  iostate mask = kGood;
  bool unitbuf = false;
  bool tied = false;
  std::size_t room = kNever;
  std::size_t throwat = kNever;
  int syncresult = 0;
};

// Everything one insertion leaves to be seen.
struct writeresult {
  std::string bytes;
  iostate state = kGood;
  std::streamsize width = 0;
  int syncs = 0;
  int tieflushes = 0;
  escaped how = escaped::nothing;

  bool operator==(const writeresult&) const = default;
};

std::string describe(const writeresult& r) {
  return "wrote \"" + shown(r.bytes) + "\", " + statename(r.state) + ", width " +
         std::to_string(r.width) + ", " + std::to_string(r.syncs) + " syncs, tie flushed " +
         std::to_string(r.tieflushes) + " times, " + nameof(r.how);
}

// A stream over a sink set up as the case says, written by pfwrite or by the library.
struct writerig {
  sinkbuf sink;
  sinkbuf tiesink;
  std::ostream tie{&tiesink};
  std::ostream out{&sink};

  explicit writerig(const writecase& c) {
    sink.room = c.room;
    sink.throwat = c.throwat;
    sink.syncresult = c.syncresult;
    out.width(c.width);
    out.fill(c.fill);
    if (c.adjust != std::ios_base::fmtflags{}) out.setf(c.adjust, std::ios_base::adjustfield);
    if (c.unitbuf) out.setf(std::ios_base::unitbuf);
    if (c.tied) out.tie(&tie);
    out.setstate(c.before);
    out.exceptions(c.mask);
  }

  writeresult write(const char* text, bool ours) {
    writeresult r;
    r.how = capture([&] {
      if (ours) {
        pfwrite(out, text);
      } else {
        out << text;
      }
    });
    r.bytes = sink.bytes;
    r.state = out.rdstate();
    r.width = out.width();
    r.syncs = sink.syncs;
    r.tieflushes = tiesink.syncs;
    return r;
  }
};

TEST(pfwrite, SameAsInsertion) {
  using f = std::ios_base;
  const std::string longtext(300, 'w');
  const writecase cases[] = {
      {.why = "a good stream", .text = "alpha"},
      {.why = "an empty text", .text = ""},
      {.why = "a long text", .text = longtext.c_str()},
      {.why = "width larger, default adjustment", .text = "abc", .width = 7, .fill = '*'},
      {.why = "width larger, left", .text = "abc", .width = 7, .fill = '*', .adjust = f::left},
      {.why = "width larger, right", .text = "abc", .width = 7, .fill = '*', .adjust = f::right},
      {.why = "width larger, internal",
       .text = "abc",
       .width = 7,
       .fill = '*',
       .adjust = f::internal},
      {.why = "width equal", .text = "abc", .width = 3, .fill = '*', .adjust = f::left},
      {.why = "width smaller", .text = "abcdef", .width = 2, .fill = '*'},
      {.why = "empty text with width", .text = "", .width = 4, .fill = '-'},
      {.why = "empty text with width, left",
       .text = "",
       .width = 4,
       .fill = '-',
       .adjust = f::left},
      {.why = "eof before", .text = "alpha", .before = kEof},
      {.why = "fail before", .text = "alpha", .before = kFail},
      {.why = "bad before", .text = "alpha", .before = kBad},
      {.why = "eof before, with width", .text = "alpha", .width = 9, .before = kEof},
      {.why = "bad before, failbit in the mask", .text = "alpha", .before = kBad, .mask = kFail},
      {.why = "unitbuf", .text = "alpha", .unitbuf = true},
      {.why = "unitbuf, empty text", .text = "", .unitbuf = true},
      {.why = "unitbuf with width", .text = "ab", .width = 5, .unitbuf = true},
      {.why = "unitbuf, sync fails", .text = "alpha", .unitbuf = true, .syncresult = -1},
      {.why = "unitbuf, sync fails, failbit in the mask",
       .text = "alpha",
       .mask = kFail,
       .unitbuf = true,
       .syncresult = -1},
      {.why = "unitbuf, fail before", .text = "alpha", .before = kFail, .unitbuf = true},
      {.why = "tied", .text = "alpha", .tied = true},
      {.why = "tied with width", .text = "ab", .width = 4, .adjust = f::left, .tied = true},
      {.why = "tied and unitbuf", .text = "alpha", .unitbuf = true, .tied = true},
      {.why = "tied, eof before", .text = "alpha", .before = kEof, .tied = true},
      {.why = "short write", .text = "alpha", .room = 3},
      {.why = "no room at all", .text = "alpha", .room = 0},
      {.why = "exactly enough room", .text = "alpha", .room = 5},
      {.why = "short write, unitbuf", .text = "alpha", .unitbuf = true, .room = 2},
      {.why = "short write, badbit in the mask", .text = "alpha", .mask = kBad, .room = 3},
      {.why = "short write, failbit in the mask", .text = "alpha", .mask = kFail, .room = 3},
      {.why = "fill refused", .text = "ab", .width = 6, .fill = '.', .room = 2},
      {.why = "text refused after the fill", .text = "ab", .width = 6, .fill = '.', .room = 5},
      {.why = "buffer throws at once", .text = "alpha", .throwat = 0},
      {.why = "buffer throws partway", .text = "alpha", .throwat = 2},
      {.why = "buffer throws, badbit in the mask", .text = "alpha", .mask = kBad, .throwat = 2},
      {.why = "buffer throws, failbit in the mask", .text = "alpha", .mask = kFail, .throwat = 2},
      {.why = "buffer throws, unitbuf", .text = "alpha", .unitbuf = true, .throwat = 2},
      {.why = "buffer throws, unitbuf, badbit in the mask",
       .text = "alpha",
       .mask = kBad,
       .unitbuf = true,
       .throwat = 2},
      {.why = "buffer throws in the fill", .text = "ab", .width = 6, .throwat = 1},
      {.why = "buffer throws in the fill, badbit in the mask",
       .text = "ab",
       .width = 6,
       .mask = kBad,
       .throwat = 1},
      {.why = "null text", .text = nullptr},
      {.why = "null text with width", .text = nullptr, .width = 5},
      {.why = "null text, unitbuf", .text = nullptr, .unitbuf = true},
      {.why = "null text, badbit in the mask", .text = nullptr, .mask = kBad},
  };
  for (const writecase& c : cases) {
    SCOPED_TRACE(c.why);
    writerig ours(c);
    writerig ref(c);
    // Twice, so that the second insertion starts from the state the first one left.
    for (int step = 0; step < 2; ++step) {
      const writeresult want = ref.write(c.text, false);
      const writeresult got = ours.write(c.text, true);
      EXPECT_EQ(got, want) << "insertion " << step + 1 << "\n  got:  " << describe(got)
                           << "\n  want: " << describe(want);
    }
  }
}

// The library flushes a unitbuf stream in a destructor, which cannot pass an exception on: a
// sync that throws, or that fails with badbit in the mask, ends the process there. The
// insertion must end it alike rather than throw.
TEST(pfwriteDeathTest, UnitbufSyncThatWouldThrowEndsTheProcess) {
  struct row {
    const char* why;
    bool syncthrows;
    int syncresult;
    iostate mask;
  };
  const row rows[] = {
      {"sync throws", true, 0, kGood},
      {"sync throws, badbit in the mask", true, 0, kBad},
      {"sync fails, badbit in the mask", false, -1, kBad},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    for (const bool ours : {false, true}) {
      SCOPED_TRACE(ours ? "pfwrite" : "the library");
      EXPECT_DEATH(
          {
            sinkbuf sink;
            sink.syncthrows = r.syncthrows;
            sink.syncresult = r.syncresult;
            std::ostream out(&sink);
            out.setf(std::ios_base::unitbuf);
            out.exceptions(r.mask);
            if (ours) {
              pfwrite(out, "alpha");
            } else {
              out << "alpha";
            }
          },
          "");
    }
  }
}

}  // namespace
