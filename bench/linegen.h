// linegen.h - the benchmarks' input: a deterministic stream of text lines.
//
// Lines come from a 64-bit linear congruential generator, so a seed fixes every byte: the
// driver benchmark's file, the in-memory input of the pass benchmark and that of the extraction
// benchmark are all made here. Each line is 0 to 120 characters and a newline:
//   - 1 in 25 is empty and 1 in 25 holds only blanks and tabs (1 to 120 of them): the blank
//     lines every reader skips;
//   - every other line has 1 to 120 characters; 1 in 5 of them starts with 1 to 8 blanks or
//     tabs; after those comes a printable character (0x21..0x7E), then printable characters with
//     blanks among them (7 in 64) and a tab now and then (1 in 64), so trailing blanks occur too.
// No line is longer than 120 characters, so the reader's 254-character split never happens, and
// no byte is a carriage return, 0x1A, or a control character other than the tab and the newline.
// On this input the line rule (skip whitespace, take the rest of the line), its std::string peer
// and the awk pairing all read the same lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr std::uint64_t lineseed = 0x6c696e6570616972;  // "linepair"
inline constexpr int maxline = 120;

class linegen {
 public:
  explicit linegen(std::uint64_t seed = lineseed) : state_(seed) {}

  // Appends one line and its newline to `out`.
  void line(std::string& out) {
    const std::uint32_t kind = below(25);
    if (kind == 0) {
      out += '\n';
    } else if (kind == 1) {
      blanks(out, 1 + static_cast<int>(below(maxline)));
      out += '\n';
    } else {
      textline(out, 1 + static_cast<int>(below(maxline)));
    }
  }

  // Appends a line of exactly `length` characters (1 to maxline) that is not blank, and its
  // newline.
  void textline(std::string& out, int length) {
    const int most = length - 1 < 8 ? length - 1 : 8;
    int lead = 0;
    if (most > 0 && below(5) == 0)
      lead = 1 + static_cast<int>(below(static_cast<std::uint32_t>(most)));
    blanks(out, lead);
    out += printable();
    for (int i = lead + 1; i < length; ++i) {
      const std::uint32_t r = below(64);
      out += r == 0 ? '\t' : r < 8 ? ' ' : printable();
    }
    out += '\n';
  }

 private:
  // The high bits of the state, which have the longest period.
  std::uint32_t next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(state_ >> 33);
  }

  // Nearly uniform in [0, n) for the small n used here.
  std::uint32_t below(std::uint32_t n) { return next() % n; }

  char printable() { return static_cast<char>(0x21 + below(0x7E - 0x21 + 1)); }

  void blanks(std::string& out, int n) {
    for (int i = 0; i < n; ++i) out += below(4) == 0 ? '\t' : ' ';
  }

  std::uint64_t state_;
};

// Hands `sink` (called with a const std::string&) exactly `bytes` bytes of whole lines, in
// pieces of about 1 MiB. The last line is made to the length that ends at `bytes`, so the size
// is exact: a request of 1 byte left gives an empty line, of 2 to 121 a text line.
template <class Sink>
void writelines(std::uint64_t bytes, std::uint64_t seed, Sink sink) {
  constexpr std::size_t piecebytes = std::size_t{1} << 20;
  linegen gen(seed);
  std::string piece;
  std::string next;
  std::uint64_t made = 0;
  while (made < bytes) {
    next.clear();
    gen.line(next);
    const std::uint64_t left = bytes - made;
    if (next.size() > left) {
      next.clear();
      if (left == 1)
        next += '\n';
      else
        gen.textline(next, static_cast<int>(left - 1));
    }
    made += next.size();
    piece += next;
    if (piece.size() >= piecebytes || made == bytes) {
      sink(piece);
      piece.clear();
    }
  }
}

// `bytes` bytes of lines in memory.
inline std::string makelines(std::uint64_t bytes, std::uint64_t seed = lineseed) {
  std::string all;
  all.reserve(static_cast<std::size_t>(bytes));
  writelines(bytes, seed, [&all](const std::string& piece) { all += piece; });
  return all;
}
