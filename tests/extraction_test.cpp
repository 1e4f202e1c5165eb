// extraction_test.cpp - a string's line extraction from the text-mode file against the library.
//
// `in >> s` reads a line of a plain text file from the bytes the file already holds in memory
// when all it needs is there, and otherwise runs `in >> std::ws`, `in.get(line, 255, '\n')` and
// `in >> std::ws`. Every case reads the same bytes from a pf::textfile and from a string stream
// over what the file delivers, which runs the library's functions, and compares what a caller
// can see after each extraction: the line, the state bits, the exception that escaped, the
// flushes of a tie and the byte that comes next; and, where a run stops before the end, every
// byte left.
#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <locale>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "linemodel.h"
#include "pfstreams.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

using iostate = std::ios_base::iostate;
constexpr std::size_t blockbytes = std::size_t{64} * 1024;

std::string statename(iostate s) {
  if (s == std::ios_base::goodbit) return "good";
  std::string name;
  if ((s & std::ios_base::eofbit) != 0) name += "eof|";
  if ((s & std::ios_base::failbit) != 0) name += "fail|";
  if ((s & std::ios_base::badbit) != 0) name += "bad|";
  name.pop_back();
  return name;
}

// Bytes outside printable ASCII spelled \xHH; at most `limit` bytes shown.
std::string shown(std::string_view s, std::size_t limit = 60) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (s.size() > limit) out += "... (" + std::to_string(s.size()) + " bytes)";
  return out;
}

enum class escaped { nothing, failure, other };

const char* nameof(escaped e) {
  switch (e) {
    case escaped::nothing:
      return "nothing escaped";
    case escaped::failure:
      return "ios_base::failure escaped";
    case escaped::other:
      return "another exception escaped";
  }
  return "?";
}

// An output buffer that takes nothing and counts its syncs: the flushes of a tie.
class flushcount final : public std::streambuf {
 public:
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return 0;
  }
};

// Everything one extraction leaves for its caller to see. `next` is what peek() gives after it
// when the stream is good, and -2 otherwise, where a peek would change the state: a good
// stream's next byte is in its buffer already, so the peek moves nothing, and it shows exactly
// how much whitespace after the line was consumed.
struct extraction {
  std::string text;
  iostate state = std::ios_base::goodbit;
  escaped how = escaped::nothing;
  int tieflushes = 0;
  int next = -2;

  bool operator==(const extraction&) const = default;
};

std::string describe(const extraction& e) {
  return "\"" + shown(e.text) + "\", " + statename(e.state) + ", " + nameof(e.how) +
         ", tie flushed " + std::to_string(e.tieflushes) + " times, next " + std::to_string(e.next);
}

// A locale in which ',' is whitespace and the tab is not: an extraction that skipped by the
// classic table would skip what this locale keeps and keep what it skips.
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

// The global locale set for as long as it lives, and the one before it restored afterwards.
class globallocale {
 public:
  explicit globallocale(const std::locale& loc) : previous_(std::locale::global(loc)) {}
  ~globallocale() { std::locale::global(previous_); }
  globallocale(const globallocale&) = delete;
  globallocale& operator=(const globallocale&) = delete;

 private:
  std::locale previous_;
};

// One side of a comparison: a stream, the string it extracts into and the tie it may have.
class reader {
 public:
  // With `library`, each extraction is the library's own calls into a buffer of 255, by the
  // rule the string's operator>> keeps, instead of that operator: the reference.
  explicit reader(std::unique_ptr<std::istream> in, bool library = false)
      : in_(std::move(in)), library_(library) {}

  std::istream& in() { return *in_; }
  void tie() { in_->tie(&tie_); }

  // Has the buffer read what it delivers first, the stream's state untouched: a text file's
  // first block is then pending.
  void load() { in_->rdbuf()->sgetc(); }

  extraction extract() {
    extraction e;
    std::array<char, 255> line{};
    try {
      if (library_) {
        *in_ >> std::ws;
        in_->get(line.data(), line.size(), '\n');
        if (in_->good()) *in_ >> std::ws;
      } else {
        *in_ >> target_;
      }
    } catch (const std::ios_base::failure&) {
      e.how = escaped::failure;
    } catch (...) {
      e.how = escaped::other;
    }
    // An exception from the library's calls leaves the string's text as it was.
    if (library_ && e.how == escaped::nothing) kept_ = line.data();
    e.text = library_ ? kept_ : textof(target_);
    e.state = in_->rdstate();
    e.tieflushes = tiebuf_.syncs;
    if (in_->good()) e.next = in_->peek();
    return e;
  }

  // What is left in the stream's buffer, taken without regard to its state.
  std::string rest() {
    in_->clear();
    return {std::istreambuf_iterator<char>(in_->rdbuf()), std::istreambuf_iterator<char>()};
  }

  [[nodiscard]] int tieflushes() const { return tiebuf_.syncs; }

 private:
  flushcount tiebuf_;
  std::ostream tie_{&tiebuf_};
  std::unique_ptr<std::istream> in_;
  bool library_;
  std::string kept_;  // the reference's text
  gcstring target_;
};

// What a comparison saw: the lines the reference extracted, and how many extractions found the
// file plain with bytes pending, where the extraction may read them in memory.
struct run {
  std::vector<std::string> lines;
  std::size_t inmemory = 0;
};

// Extracts from both readers, comparing after each extraction. Without a limit it goes until the
// reference has reached the end of its input and three extractions beyond, both streams cleared
// before the last; with one it stops after `limit` extractions. A stream that fails or turns
// bad before its end (one set so beforehand) is cleared on both sides. Then it compares what is
// left. Nothing, after reporting the first difference.
std::optional<run> compare(reader& ours, reader& ref, std::optional<std::size_t> limit,
                           const std::string& what) {
  run seen;
  int beyond = -1;  // extractions made since the reference first reached the end
  for (std::size_t count = 1;; ++count) {
    if (limit ? count > *limit : beyond == 3) break;
    if (count == 1'000'000) {
      ADD_FAILURE() << what << ": the extractions never reached the end of the input";
      return std::nullopt;
    }
    if (const pf::textfile* file = pf::textfile::plain(ours.in());
        file != nullptr && !file->pending().empty())
      ++seen.inmemory;
    const extraction want = ref.extract();
    const extraction got = ours.extract();
    if (!(got == want)) {
      ADD_FAILURE() << what << ", extraction " << count << "\n  got:  " << describe(got)
                    << "\n  want: " << describe(want);
      return std::nullopt;
    }
    seen.lines.push_back(want.text);
    if (beyond < 0 && (want.state & std::ios_base::eofbit) != 0) beyond = 0;
    if (beyond >= 0) {
      if (++beyond == 2) {
        ours.in().clear();
        ref.in().clear();
      }
    } else if (want.state != std::ios_base::goodbit) {
      ours.in().clear();
      ref.in().clear();
    }
  }
  const std::string gotrest = ours.rest();
  const std::string wantrest = ref.rest();
  if (gotrest != wantrest) {
    ADD_FAILURE() << what << ", after " << seen.lines.size()
                  << " extractions, what is left differs: " << firstdifference(gotrest, wantrest);
    return std::nullopt;
  }
  return seen;
}

// The inputs that matter, by name.
std::vector<std::pair<std::string, std::string>> tableinputs() {
  const auto line = [](std::size_t n) { return std::string(n, 'x'); };
  std::string everybyte;  // each value between blanks, so that a skip shows which are spaces
  for (int c = 0; c < 256; ++c) everybyte += " "s + static_cast<char>(c) + "y\n";
  // Each value again after a run of mixed whitespace whose length goes from 0 to 40, so that
  // it falls in every position of a 16-byte group and after groups that are all whitespace.
  std::string everybyteafterruns;
  static constexpr char white[] = " \t\n\v\f\r";
  for (int c = 0; c < 256; ++c) {
    for (int i = 0; i < c % 41; ++i) everybyteafterruns += white[(c + i) % 6];
    everybyteafterruns += static_cast<char>(c);
    everybyteafterruns += '\n';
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
      {"leading whitespace", "   \t \v alpha\n\f\v beta\n"},
      {"commas and tabs", ",, \t,alpha,\n\t,beta\t\n,\n\t"},
      {"trailing blanks", "alpha  \t \n  beta \t"},
      {"blank lines", "alpha\n\n\n   \n\t\n\f\nbeta\n"},
      {"lines of one character", "a\nb\n c\n\nd\ne"},
      {"only whitespace after the last line", "alpha\n \t\n\n "},
      {"line of 253", line(253) + "\nnext\n"},
      {"line of 254", line(254) + "\nnext\n"},
      {"line of 255", line(255) + "\nnext\n"},
      {"line of 256", line(256) + "\nnext\n"},
      {"line of 300", line(300) + "\nnext\n"},
      {"line of 508", line(508) + "\nnext\n"},
      {"line of 1000", line(1000) + "\nnext\n"},
      {"line of 253 at the end", line(253)},
      {"line of 253 at the end with newline", "first\n" + line(253) + "\n"},
      {"line of 254 at the end with newline", "first\n" + line(254) + "\n"},
      {"line of 254 at the end without newline", "first\n" + line(254)},
      {"line of 255 at the end", line(255)},
      {"NUL and 0xFF in lines",
       "ab\0cd\xFF"
       "ef\n\0\n\xFF\xFF\n  \0 x\n"s},
      {"NUL first in a line of 254", "\0"s + line(253) + "\nnext\n"},
      {"line ends at the end of the input", "alpha\nbeta"},
      {"255th character a blank", line(254) + " tail\n"},
      {"254th character a blank", line(253) + " \ntail\n"},
      {"line of 254 then blanks", line(254) + "   \t\n  next"},
      {"CR LF lines", "alpha\r\nbeta\r\n\r\n"},
      {"CR inside a line", "al\rpha\r\r\nbeta\n"},
      {"0x1A inside a line",
       "ab\x1A"
       "cd\n"},
      {"0x1A after a line",
       "alpha\n\x1A"
       "beta\n"},
      {"0x1A first", "\x1A alpha\n"},
  };
}

// A seeded input over bytes that make the edges likely: runs of one byte, some near the
// 254-character piece and some long.
std::string randominput(std::mt19937& rng) {
  static constexpr char alphabet[] = {'a',  'b',  'c',  ' ',  '\t',  '\n',
                                      '\v', '\f', '\r', '\0', '\xFF'};
  const std::size_t length = rng() % 1001;
  std::string s;
  while (s.size() < length) {
    const char c = alphabet[rng() % std::size(alphabet)];
    std::size_t runlength = 0;
    switch (rng() % 8) {
      case 0:
        runlength = 248 + rng() % 12;
        break;
      case 1:
        runlength = rng() % 600;
        break;
      default:
        runlength = 1 + rng() % 4;
        break;
    }
    s.append(std::min(runlength, length - s.size()), c);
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

// Where the input lies in the file: after `padding` bytes that fill the first 64 KiB block, or
// more. Carriage returns are dropped, so after padding of 65536 - k of them the first block
// delivers only the input's first k bytes and a line across byte k straddles the two blocks;
// past 65536 the first block delivers nothing at all. Blanks are delivered and skipped by the
// first extraction; lines are read in memory up to the input, so that the input's first
// line may be too.
struct placement {
  const char* name;
  std::size_t padding = 0;
  enum { crs, blanks, lines } pad = crs;
};

std::string paddingof(const placement& p) {
  switch (p.pad) {
    case placement::crs:
      return std::string(p.padding, '\r');
    case placement::blanks:
      return std::string(p.padding, ' ');
    case placement::lines: {
      // Lines of 100 characters, and one shorter to make up the length.
      std::string pad;
      while (pad.size() < p.padding) {
        const std::size_t left = p.padding - pad.size();
        pad.append(std::min<std::size_t>(left, 101) - 1, 'p');
        pad += '\n';
      }
      return pad;
    }
  }
  return "";
}

void PrintTo(const placement& p, std::ostream* os) { *os << p.name; }

const placement placements[] = {
    {"start_of_the_file"},
    {"byte_255_starts_block_2_after_CRs", blockbytes - 255},
    {"byte_254_starts_block_2_after_CRs", blockbytes - 254},
    {"byte_253_starts_block_2_after_CRs", blockbytes - 253},
    {"byte_3_starts_block_2_after_CRs", blockbytes - 3},
    {"byte_1_starts_block_2_after_CRs", blockbytes - 1},
    {"byte_0_starts_block_2_after_CRs", blockbytes},
    {"block_1_all_CRs_input_at_2", blockbytes + 2},
    {"byte_254_starts_block_2_after_blanks", blockbytes - 254, placement::blanks},
    {"byte_1_starts_block_2_after_blanks", blockbytes - 1, placement::blanks},
    {"input_at_1_in_block_2_after_blanks", blockbytes + 1, placement::blanks},
    {"byte_254_starts_block_2_after_lines", blockbytes - 254, placement::lines},
    {"byte_100_starts_block_2_after_lines", blockbytes - 100, placement::lines},
    {"byte_1_starts_block_2_after_lines", blockbytes - 1, placement::lines},
};

class extractionsweep : public heaptest, public ::testing::WithParamInterface<placement> {};

// Each input is read to its end and beyond, and again from the start by extractions that stop
// partway, so that what is left is compared where it is not empty. A fresh text file is plain,
// so its lines are read in memory wherever they lie wholly in the block in memory. Each run is
// made twice: once from a file that has read nothing, whose first extraction reads the first
// block through the library, and once from a file whose first block was read beforehand, so
// that the input's first line may be read in memory too.
TEST_P(extractionsweep, SameAsTheLibraryOverEveryInput) {
  const placement& p = GetParam();
  const std::string padding = paddingof(p);
  ASSERT_EQ(padding.size(), p.padding);
  tempdir dir;
  std::mt19937 rng(7);
  int differing = 0;
  std::size_t inmemory = 0;
  for (const auto& [name, raw] : allinputs()) {
    const std::string filebytes = padding + raw;
    const std::string content = delivered(filebytes);
    const std::string file = dir.write("in.txt", filebytes);
    for (const bool loaded : {false, true}) {
      const std::string what =
          name + " (\"" + shown(raw) + "\")" + (loaded ? ", first block read beforehand" : "");
      const auto both = [&](const std::optional<std::size_t>& limit, const std::string& how) {
        reader ours(std::make_unique<pf::textfile>(file.c_str()));
        reader ref(std::make_unique<std::istringstream>(content), true);
        if (loaded) {
          ours.load();
          ref.load();
        }
        return compare(ours, ref, limit, what + how);
      };
      std::optional<run> seen = both(std::nullopt, "");
      if (seen) {
        inmemory += seen->inmemory;
        const std::size_t stop = rng() % seen->lines.size();
        seen = both(stop, ", stopped after " + std::to_string(stop));
      }
      if (!seen && ++differing == 10) FAIL() << "more differences not shown";
    }
  }
  EXPECT_GT(inmemory, 0U) << "no extraction found the file plain with bytes pending";
}

INSTANTIATE_TEST_SUITE_P(placements, extractionsweep, ::testing::ValuesIn(placements),
                         [](const ::testing::TestParamInfo<placement>& info) {
                           return std::string(info.param.name);
                         });

// How a stream is set up before it is read: what makes a text file other than plain.
struct setting {
  const char* name;
  iostate before = std::ios_base::goodbit;
  iostate mask = std::ios_base::goodbit;
  bool tied = false;
  enum { classic, imbued, global } locale = classic;
};

class extractiontest : public heaptest {};

// Why: the sweep proves the in-memory read equal to the library's only if the read is made. A
// line that lies in the block with what follows it is read there, which leaves gcount() as it
// was, where the library's get() sets it to the count it stored; the stream's first read,
// before anything is pending, is the library's.
TEST_F(extractiontest, ALineInTheBlockIsReadInMemory) {
  tempdir dir;
  dir.write("in.txt", "first line\nsecond\n  third one\nfourth\n");
  pf::textfile in(dir.at("in.txt").c_str());
  gcstring s;
  in >> s;
  EXPECT_EQ(textof(s), "first line");
  ASSERT_EQ(in.gcount(), 10) << "the first read is not the library's";
  for (const char* want : {"second", "third one"}) {
    in >> s;
    EXPECT_EQ(textof(s), want);
    EXPECT_EQ(in.gcount(), 10) << want << " was read by the library, not in memory";
  }
  EXPECT_EQ(in.rdstate(), std::ios_base::goodbit);
}

// A text file that is not plain, because of its tie, its exceptions mask, its locale or its
// state, and any other stream, set up so or not, reads as the library reads it: the library's
// own calls on a string stream set up the same way are the reference. That holds for what the
// tie sees flushed, for the exception that escapes, for the bytes a locale of its own classes
// as whitespace, and for a stream that has ended or failed already.
TEST_F(extractiontest, EveryStreamButAPlainTextFileReadsAsTheLibraryDoes) {
  using f = std::ios_base;
  const setting settings[] = {
      {.name = "as made"},
      {.name = "tied", .tied = true},
      {.name = "failbit in the mask", .mask = f::failbit},
      {.name = "eofbit in the mask", .mask = f::eofbit},
      {.name = "eofbit and failbit in the mask", .mask = f::eofbit | f::failbit},
      {.name = "tied, failbit in the mask", .mask = f::failbit, .tied = true},
      {.name = "a locale imbued where ',' is whitespace", .locale = setting::imbued},
      {.name = "made while the global locale had ',' as whitespace", .locale = setting::global},
      {.name = "tied, a locale imbued", .tied = true, .locale = setting::imbued},
      {.name = "at the end before", .before = f::eofbit},
      {.name = "failed before", .before = f::failbit},
      {.name = "bad before", .before = f::badbit},
      {.name = "at the end and failed before", .before = f::eofbit | f::failbit},
      {.name = "at the end before, failbit in the mask", .before = f::eofbit, .mask = f::failbit},
  };
  tempdir dir;
  for (const bool textfile : {true, false})
    for (const setting& s : settings) {
      // A text file as made is plain, and reads in memory by the rule the sweep checks.
      if (textfile && s.name == std::string_view("as made")) continue;
      SCOPED_TRACE(std::string(s.name) + (textfile ? ", a text file" : ", a string stream"));
      int tieflushes = 0;
      bool otherthanclassic = false;
      for (const auto& [name, raw] : tableinputs()) {
        const std::string content = delivered(raw);
        const std::string file = dir.write("in.txt", raw);
        std::optional<globallocale> global;
        if (s.locale == setting::global) global.emplace(oddlocale());
        reader ours(
            textfile ? std::unique_ptr<std::istream>(std::make_unique<pf::textfile>(file.c_str()))
                     : std::make_unique<std::istringstream>(content));
        reader ref(std::make_unique<std::istringstream>(content), true);
        global.reset();
        // The file's first block is read before the stream is set up, so that its bytes are
        // pending: a text file that is not plain must leave them to the library even then.
        for (reader* r : {&ours, &ref}) {
          r->load();
          if (s.tied) r->tie();
          if (s.locale == setting::imbued) r->in().imbue(oddlocale());
          r->in().exceptions(s.mask);
          r->in().setstate(s.before);
        }
        if (textfile) {
          EXPECT_EQ(pf::textfile::plain(ours.in()), nullptr) << name;
        }
        const std::optional<run> seen = compare(ours, ref, std::nullopt, name);
        if (!seen) continue;
        tieflushes += ref.tieflushes();
        if (s.locale != setting::classic) {
          // The lines of the same input in the classic locale, read the same way.
          reader classic(std::make_unique<std::istringstream>(content), true);
          reader classictoo(std::make_unique<std::istringstream>(content), true);
          const std::optional<run> inclassic = compare(classic, classictoo, std::nullopt, name);
          if (inclassic && inclassic->lines != seen->lines) otherthanclassic = true;
        }
      }
      if (s.tied) {
        EXPECT_GT(tieflushes, 0)
            << "the library never flushed the tie, so its count compared nothing";
      }
      if (s.locale != setting::classic) {
        EXPECT_TRUE(otherthanclassic) << "no input reads otherwise in the odd locale";
      }
    }
}

}  // namespace
