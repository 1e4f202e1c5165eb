// gcstream.cpp - a string's stream operators: insertion, and one line read by >> or by getline.
//
// gcstring.h declares them against <iosfwd> alone, so that a translation unit that includes it
// pays for no stream header; one that uses them includes the headers of the streams it uses
// itself, as it would for std::string.
#include <cstdint>
#include <cstring>
#include <exception>
#include <istream>
#include <limits>
#include <locale>
#include <ostream>
#include <streambuf>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gcstring.h"
#include "pfstreams.h"

// The operators are the class's hidden friends, found by argument-dependent lookup alone; such a
// friend takes its visibility from its definition, not from the header's pragma, so each
// definition here states that it is visible outside a shared build of the library.
#define GCSTREAM_VISIBLE [[gnu::visibility("default")]]

namespace {

// The extraction's buffer: the longest piece of a line, 254 characters, and its NUL, with a
// byte to spare. `getcount` is the count that get() takes: it stores at most one fewer.
constexpr std::size_t linebuffer = 256;
constexpr std::size_t longestpiece = 254;
constexpr std::streamsize getcount = longestpiece + 1;

// Whitespace as the classic locale has it: the blank, and tab to carriage return.
constexpr bool iswhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first byte of [p, end) that is not whitespace, or end. Sixteen bytes are tested at a time
// while sixteen remain, so no load reaches past `end`; the last few are tested one by one.
inline const char* skipwhite(const char* p, const char* end) {
  if (p < end && !iswhite(*p)) return p;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  // Adding 0x77 takes tab to carriage return (0x09 to 0x0D) to -128 to -124, the only bytes
  // that then compare below -123 as signed.
  const __m128i shift = _mm_set1_epi8(0x77);
  const __m128i bound = _mm_set1_epi8(-123);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i white =
        _mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmplt_epi8(_mm_add_epi8(v, shift), bound));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFu;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && iswhite(*p)) ++p;
  return p;
}

// The first newline or NUL in [p, limit), or limit. Sixteen bytes are tested at a time while
// sixteen lie before `end`, which is at or after `limit`, so no load reaches past the bytes
// that are there; what a load finds at or after `limit` is not taken.
inline const char* findstop(const char* p, const char* limit, const char* end) {
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i nul = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto found = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, newline), _mm_cmpeq_epi8(v, nul))));
    if (found != 0) {
      const char* hit = p + __builtin_ctz(found);
      return hit < limit ? hit : limit;
    }
    p += 16;
    if (p >= limit) return limit;
  }
#else
  (void)end;
#endif
  while (p < limit && *p != '\n' && *p != '\0') ++p;
  return p;
}

// A line's text where it lies in the input's buffer, and the bytes its extraction consumes.
struct linetext {
  const char* text;
  std::size_t length;
  std::size_t taken;
};

// The get area of any stream buffer: the bytes it holds and will deliver next, and consuming
// them. Its members are protected; a pointer to them, formed in a class derived from the
// buffer's, may be applied to any buffer.
struct getarea : std::streambuf {
  static std::string_view pending(std::streambuf& buffer) {
    const char* next = (buffer.*&getarea::gptr)();
    const char* end = (buffer.*&getarea::egptr)();
    return {next, static_cast<std::size_t>(end - next)};
  }
  // Consumes the first `n` bytes of pending(buffer).
  static void consume(std::streambuf& buffer, std::size_t n) {
    constexpr auto most = static_cast<std::size_t>(std::numeric_limits<int>::max());
    for (; n > most; n -= most) (buffer.*&getarea::gbump)(static_cast<int>(most));
    (buffer.*&getarea::gbump)(static_cast<int>(n));
  }
};

// The classification table of a ctype<char> facet, which its is() reads. The member is
// protected; a pointer to it, formed in a class derived from the facet's, may be applied to any.
struct ctypetable : std::ctype<char> {
  static const mask* of(const std::ctype<char>& facet) { return (facet.*&ctypetable::table)(); }
};

// Whether `in`'s locale classes exactly the blank and tab to carriage return as whitespace, as
// the classic locale does, so that std::ws skips just what skipwhite skips. The classic
// locale, and any whose ctype facet reads the classic table, is known so at once; any other is
// asked about every byte. Nothing is remembered between calls, so that no thread keeps a
// locale alive.
bool classicwhite(const std::istream& in) {
  const std::locale loc = in.getloc();
  if (loc == std::locale::classic()) [[likely]]
    return true;
  const auto& ctype = std::use_facet<std::ctype<char>>(loc);
  if (ctypetable::of(ctype) == std::ctype<char>::classic_table()) return true;
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<char>(c);
    if (ctype.is(std::ctype_base::space, byte) != iswhite(byte)) return false;
  }
  return true;
}

// The line read from `pending`, the bytes a stream's buffer holds, when everything it needs is
// there: whitespace, a piece of 1 to 254 characters ended by a newline or by the 254th
// character, the whitespace after it, and a byte that is not whitespace after that. Then, in a
// good stream whose locale classes whitespace as the classic one does, `in >> std::ws`,
// `in.get(line, 255, '\n')` and `in >> std::ws` would store the same piece, consume the same
// bytes and leave the state good: get() stops before the newline or once it holds 254
// characters, and then looks at one byte more, which is there. So the piece's text (up to its
// first NUL, if it holds one) and the bytes to consume are given in `line`, and true returned.
// Nothing is read but `pending`.
[[gnu::always_inline]] inline bool scanpending(std::string_view pending, linetext& line) {
  const char* const begin = pending.data();
  const char* const end = begin + pending.size();
  const char* const start = skipwhite(begin, end);
  if (start == end) return false;  // also before the first read, when nothing is pending
  const auto room = static_cast<std::size_t>(end - start);
  // A newline among the first 255 bytes ends the piece there; otherwise the piece is 254
  // characters long when 255 bytes are pending, and runs past what is pending when not. The one
  // search that finds the newline finds the NUL that ends the text, when there is one first.
  const char* const limit = start + (room < longestpiece + 1 ? room : longestpiece + 1);
  const char* stop = findstop(start, limit, end);
  const char* nul = limit;
  if (stop != limit && *stop == '\0') {
    nul = stop;
    stop =
        static_cast<const char*>(std::memchr(stop, '\n', static_cast<std::size_t>(limit - stop)));
    if (stop == nullptr) stop = limit;
  }
  if (stop == limit) {
    if (room <= longestpiece) return false;
    stop = start + longestpiece;
  }
  // The byte at `stop` is there: a newline found, or the one after the 254th character. A
  // newline is whitespace, so the skip may start after it.
  const char* const next = skipwhite(stop + (*stop == '\n' ? 1 : 0), end);
  if (next == end) return false;
  line = {start, static_cast<std::size_t>((nul < stop ? nul : stop) - start),
          static_cast<std::size_t>(next - begin)};
  return true;
}

}  // namespace

// Most lines of a buffered stream, long ones among them, lie wholly in its buffer and are
// copied from there straight into their block; every other read, the stream's first, those at
// the end of each buffer and every read of an unbuffered stream, is the stream's own, into a
// buffer of this function's. A plain text file is known good, untied and classic, and its
// buffer is its own, outside the arena, without a copy of its locale (two atomic count changes
// a line); any other stream is asked, out of line.
GCSTREAM_VISIBLE std::istream& operator>>(std::istream& in, gcstring& target) {
  if (pf::textfile* file = pf::textfile::plain(in)) [[likely]] {
    linetext found{};
    if (scanpending(file->pending(), found)) [[likely]] {
      file->consume(found.taken);
      target.assignoutside(found.text, found.length, gcstring::names::assign);
      return in;
    }
    return gcstring::extractbuffered(in, target);
  }
  return gcstring::extractstream(in, target);
}

// operator>> on any other stream: the bytes its buffer holds when it is good and classic, its
// tie flushed as the library's calls flush it; otherwise the library's calls.
[[gnu::noinline]] std::istream& gcstring::extractstream(std::istream& in, gcstring& target) {
  std::streambuf* const buffer = in.rdbuf();
  linetext found{};
  if (in.rdstate() != std::ios_base::goodbit || buffer == nullptr ||
      !scanpending(getarea::pending(*buffer), found) || !classicwhite(in))
    return extractbuffered(in, target);
  // The three calls flush the tie once each, the last since the stream stays good: each makes a
  // sentry, whose flush the standard lets a library put off, and libstdc++ does not, so a tie
  // sees the syncs it would see from those calls.
  if (std::ostream* tied = in.tie()) {
    for (int call = 0; call < 3; ++call) tied->flush();
  }
  getarea::consume(*buffer, found.taken);
  // Nothing here reads the stream again before the line is copied. A stream buffer may lie in
  // the arena, over a string's view, and then the line is copied out first.
  if (gcinarena(found.text)) [[unlikely]]
    target.assignarena(found.text, found.length, names::assign);
  else
    target.assignoutside(found.text, found.length, names::assign);
  return in;
}

// Out of line, so that the usual extraction keeps no buffer on its stack.
[[gnu::noinline]] std::istream& gcstring::extractbuffered(std::istream& in, gcstring& target) {
  char line[linebuffer];
  line[0] = '\0';
  in >> std::ws;
  in.get(line, getcount, '\n');
  // A line that ended at the end of the input has set end of file; a skip then would find the
  // stream not good and fail it, and `while (in >> s)` would lose that line.
  if (in.good()) in >> std::ws;
  // The buffer is the extraction's own, so the line never lies in the arena.
  target.assignoutside(line, std::strlen(line), names::assign);
  return in;
}

namespace {

// The bytes of a line that does not lie whole in the stream's buffer, gathered piece by piece
// into storage from the general-purpose heap, which grows as it fills and is given back at the
// end: the bytes before the line's first NUL, and the count of every byte. Null when the heap
// refuses room.
class linepieces {
 public:
  linepieces() = default;
  ~linepieces() {
    if (data_ != nullptr) pf::free(data_, capacity_);
  }
  linepieces(const linepieces&) = delete;
  linepieces& operator=(const linepieces&) = delete;

  // Takes the `n` bytes at `bytes`; false when there is no room for them.
  bool add(const char* bytes, std::size_t n) {
    if (ended_) return true;
    if (const void* nul = std::memchr(bytes, '\0', n)) {
      n = static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
      ended_ = true;
    }
    if (n > capacity_ - length_ && !grow(n)) return false;
    if (n != 0) std::memcpy(data_ + length_, bytes, n);
    length_ += n;
    return true;
  }

  [[nodiscard]] const char* data() const { return data_ != nullptr ? data_ : ""; }
  [[nodiscard]] std::size_t length() const { return length_; }
  // What the last refused growth asked for.
  [[nodiscard]] std::size_t wanted() const { return wanted_; }

 private:
  bool grow(std::size_t n) {
    std::size_t capacity = capacity_ == 0 ? 256 : capacity_;
    while (capacity - length_ < n) capacity *= 2;
    wanted_ = capacity;
    char* data = static_cast<char*>(pf::alloc(capacity));
    if (data == nullptr) return false;
    if (length_ != 0) std::memcpy(data, data_, length_);
    if (data_ != nullptr) pf::free(data_, capacity_);
    data_ = data;
    capacity_ = capacity;
    return true;
  }

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  std::size_t wanted_ = 0;
  bool ended_ = false;
};

// Sets `state` in `in` without the ios_base::failure that its exception mask would throw for
// it, so that an exception already on its way is the one the caller sees.
void setquietly(std::istream& in, std::ios_base::iostate state) {
  const std::ios_base::iostate mask = in.exceptions();
  if ((mask & state) == 0) {
    in.setstate(state);
    return;
  }
  in.exceptions(std::ios_base::goodbit);
  in.setstate(state);
  try {
    in.exceptions(mask);                     // sets the mask, then throws for the state it finds
  } catch (const std::ios_base::failure&) {  // NOLINT(bugprone-empty-catch): wanted, see above
  }
}

}  // namespace

GCSTREAM_VISIBLE std::istream& getline(std::istream& in, gcstring& target, char delim) {
  const std::istream::sentry ok(in, true);  // fails the stream, as std::getline, if not good
  if (!ok) return in;
  std::streambuf& buffer = *in.rdbuf();
  std::ios_base::iostate state = std::ios_base::goodbit;
  // The line lies whole in the buffer: its bytes are taken from there.
  const std::string_view pending = getarea::pending(buffer);
  const void* found =
      pending.empty() ? nullptr : std::memchr(pending.data(), delim, pending.size());
  linepieces pieces;
  std::exception_ptr failure;
  const char* text = nullptr;
  std::size_t length = 0;
  if (found != nullptr) [[likely]] {
    text = pending.data();
    const auto n = static_cast<std::size_t>(static_cast<const char*>(found) - text);
    getarea::consume(buffer, n + 1);
    length = gcstring::textbefore(std::string_view(text, n));
  } else {
    // Piece by piece, through the buffer's own calls, as std::getline reads. An exception from
    // the buffer leaves the line read so far and badbit, and reaches the caller when the mask
    // asks for badbit, as there. Room refused for the bytes is the heap's failure, outside.
    std::size_t extracted = 0;
    bool refused = false;
    bool searched = !pending.empty();  // what is pending now holds no delimiter
    try {
      for (;;) {
        const std::streambuf::int_type c = buffer.sgetc();
        if (std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof())) {
          state |= std::ios_base::eofbit;
          break;
        }
        std::string_view more = getarea::pending(buffer);
        if (more.empty()) {  // an unbuffered stream delivers one byte at a time
          const char byte = std::streambuf::traits_type::to_char_type(c);
          buffer.sbumpc();
          ++extracted;
          if (byte == delim) break;
          if (!pieces.add(&byte, 1)) {
            refused = true;
            break;
          }
          continue;
        }
        const void* end = searched ? nullptr : std::memchr(more.data(), delim, more.size());
        searched = false;
        const std::size_t n =
            end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - more.data())
                           : more.size();
        if (!pieces.add(more.data(), n)) {
          refused = true;
          break;
        }
        getarea::consume(buffer, end != nullptr ? n + 1 : n);
        extracted += end != nullptr ? n + 1 : n;
        if (end != nullptr) break;
      }
    } catch (...) {
      setquietly(in, std::ios_base::badbit);
      if ((in.exceptions() & std::ios_base::badbit) != 0) failure = std::current_exception();
    }
    if (refused) {
      setquietly(in, state | std::ios_base::badbit);
      gcstring::outofheap(gcstring::names::getline, pieces.wanted());
    }
    if (extracted == 0) state |= std::ios_base::failbit;
    text = pieces.data();
    length = pieces.length();
  }
  try {
    if (gcinarena(text)) [[unlikely]]
      target.assignarena(text, length, gcstring::names::getline);
    else
      target.assignoutside(text, length, gcstring::names::getline);
  } catch (const gcspaceerror&) {
    setquietly(in, state | std::ios_base::badbit);
    throw;
  }
  if (failure) std::rethrow_exception(failure);
  if (state != std::ios_base::goodbit) in.setstate(state);
  return in;
}

GCSTREAM_VISIBLE std::istream& getline(std::istream& in, gcstring& target) {
  return getline(in, target, '\n');
}

GCSTREAM_VISIBLE std::istream& getline(std::istream&& in, gcstring& target, char delim) {
  return getline(in, target, delim);
}

GCSTREAM_VISIBLE std::istream& getline(std::istream&& in, gcstring& target) {
  return getline(in, target, '\n');
}

GCSTREAM_VISIBLE std::ostream& operator<<(std::ostream& out, const gcstring& s) {
  const unsigned char* block = s.handle->object;
  return pf::inserttext(out, reinterpret_cast<const char*>(gctext(block)),
                        gcstring::textlength(block));
}

GCSTREAM_VISIBLE std::ostream& writeline(std::ostream& out, const gcstring& s) {
  const unsigned char* block = s.handle->object;
  return pf::insertline(out, reinterpret_cast<const char*>(gctext(block)),
                        gcstring::textlength(block));
}
