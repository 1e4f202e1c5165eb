// gcstring.cpp - line extraction, character access, comparison and the hash.
#include "gcstring.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// The extraction's buffer: the longest piece of a line, 254 characters, and its NUL, with a
// byte to spare. `getcount` is the count that get() takes: it stores at most one fewer.
constexpr std::size_t linebuffer = 256;
constexpr std::size_t longestpiece = 254;
constexpr std::streamsize getcount = longestpiece + 1;

// A text address valid until the next allocation or release.
unsigned char* text(const gchandle* cell) { return gctext(cell->object); }

// The three-way result of two texts, bytes read unsigned, terminators included.
std::int16_t comparetexts(const unsigned char* left, const unsigned char* right) {
  while (*left == *right && *left != '\0') {
    ++left;
    ++right;
  }
  return static_cast<std::int16_t>(*left - *right);
}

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

// A line's text where it lies in the input's buffer.
struct linetext {
  const char* text;
  std::size_t length;
};

// The line read from bytes already in memory, when everything it needs is there: whitespace, a
// piece of 1 to 254 characters ended by a newline or by the 254th character, the whitespace
// after it, and a byte that is not whitespace after that. Then `in >> std::ws`,
// `in.get(line, 255, '\n')` and `in >> std::ws` would store the same piece, consume the same
// bytes and leave the state good: get() stops before the newline or once it holds 254
// characters, and then looks at one byte more, which is there. So the bytes are consumed, the
// piece's text (up to its first NUL, if it holds one) is given in `line`, where it stays until
// the stream is next used, and true returned. Otherwise nothing is consumed.
bool readpending(pf::textfile& file, linetext& line) {
  const std::string_view pending = file.pending();
  const char* const begin = pending.data();
  const char* const end = begin + pending.size();
  const char* const start = skipwhite(begin, end);
  if (start == end) return false;  // also before the first block, when nothing is pending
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
  line = {start, static_cast<std::size_t>((nul < stop ? nul : stop) - start)};
  file.consume(static_cast<std::size_t>(next - begin));
  return true;
}

}  // namespace

// Most lines of a text file, long ones among them, lie wholly in the block in memory and are
// copied from there straight into their block; every other read, the stream's first, those at
// the end of each block and every read of another stream, is the library's own, into a buffer.
std::istream& operator>>(std::istream& in, gcstring& target) {
  pf::textfile* file = pf::textfile::plain(in);
  linetext found{};
  if (file != nullptr && readpending(*file, found)) [[likely]] {
    // The input's buffer is not the arena, and nothing here reads the stream again before the
    // line is copied.
    target.assignline(found.text, found.length);
    return in;
  }
  return gcstring::extractbuffered(in, target);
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
  target.assignline(line, std::strlen(line));
  return in;
}

std::size_t gcstring::boundedlength(const char* text) {
  const gcspace& space = gcstate();
  const auto offset =
      static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(text) - space.base);
  return strnlen(text, space.capacity - offset);
}

namespace {

// Storage from the general-purpose heap, given back when it goes out of scope: also when the
// allocation that follows it throws. Null when the heap refuses it.
class scratch {
 public:
  explicit scratch(std::size_t bytes)
      : bytes_(bytes), data_(static_cast<char*>(pf::alloc(bytes))) {}
  ~scratch() {
    if (data_ != nullptr) pf::free(data_, bytes_);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  char* data() const { return data_; }

 private:
  std::size_t bytes_;
  char* data_;
};

}  // namespace

[[gnu::cold]] gchandle* gcstring::fromarena(const char* first, const char* second,
                                            const char* operation, std::int16_t holders) {
  const std::size_t n1 = gcinarena(first) ? boundedlength(first) : std::strlen(first);
  const std::size_t n2 = gcinarena(second) ? boundedlength(second) : std::strlen(second);
  const scratch copy(n1 + n2 + 1);
  if (copy.data() == nullptr) outofheap(operation, n1 + n2 + 1);
  std::memcpy(copy.data(), first, n1);
  std::memcpy(copy.data() + n1, second, n2);
  copy.data()[n1 + n2] = '\0';
  gchandle* const cell = newcell(operation);
  unsigned char* block = makeblock(cell, n1 + n2 + 1, operation);
  gcdetail::writecount(block, holders);
  std::memcpy(gctext(block), copy.data(), n1 + n2 + 1);
  return cell;
}

[[gnu::cold]] gchandle* gcstring::fromarena(const char* text, std::size_t n, const char* operation,
                                            std::int16_t holders) {
  const gcspace& space = gcstate();
  const auto offset =
      static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(text) - space.base);
  if (n > space.capacity - offset) n = space.capacity - offset;
  const scratch copy(n + 1);
  if (copy.data() == nullptr) outofheap(operation, n + 1);
  std::memcpy(copy.data(), text, n);
  gchandle* const cell = newcell(operation);
  unsigned char* block = makeblock(cell, n + 1, operation);
  gcdetail::writecount(block, holders);
  copytext(block, copy.data(), n);
  return cell;
}

[[gnu::cold]] gcstring gcstring::assignarena(const char* text, std::size_t n,
                                             const char* operation) {
  if (throwing()) {
    gchandle* const cell = fromarena(text, n, operation, 2);
    lowercount(handle);
    handle = cell;
  } else {
    lowercount(handle);
    handle = fromarena(text, n, operation, 2);
  }
  return gcstring(handle, adopting{});
}

unsigned char* gcstring::keepingassign(const char* text, std::size_t n, const char* operation) {
  gchandle* const cell = newcell(operation);
  unsigned char* block = makeblock(cell, n + 1, operation);
  copytext(block, text, n);
  lowercount(handle);
  handle = cell;
  return block;
}

// ---------------------------------------------------------------------------------------------
// Exhaustion.

gcexhaustion gcsetexhaustion(gcexhaustion policy) {
  const gcexhaustion before = gcstringdetail::exhaustion;
  gcstringdetail::exhaustion = policy;
  return before;
}

gcspaceerror::gcspaceerror(store kind, const char* operation, std::size_t request) noexcept
    : which_(kind),
      operation_(operation),
      request_(request),
      capacity_(gcstate().capacity),
      used_(gcstate().used),
      message_{} {
  if (kind == store::arena) {
    std::snprintf(message_, sizeof message_,
                  "Out of gcobject space in %s: a request of %zu bytes, %u of %u bytes in use",
                  operation, request, unsigned{used_}, unsigned{capacity_});
  } else {
    std::snprintf(message_, sizeof message_, "Out of heap space in %s", operation);
  }
}

// The operation's name in a message starts with a blank, which the exception leaves out.
void gcstring::outofheap(const char* operation, std::size_t request) {
  if (!throwing()) pf::fatal("Error:  Out of heap space", "\n");
  throw gcspaceerror(gcspaceerror::store::heap, operation + 1, request);
}

void gcstring::outofspace(gchandle* cell, std::size_t request, const char* operation) {
  if (!throwing()) pf::fatal("Error:  Out of gcobject space", operation);
  gccellput(cell);
  throw gcspaceerror(gcspaceerror::store::arena, operation + 1, request);
}

void gcstring::outofrange(const char* operation, std::size_t index, std::size_t size) {
  throw std::out_of_range(std::string(operation) + ": position " + std::to_string(index) +
                          " is past the text's length " + std::to_string(size));
}

std::int16_t gcstring::operator[](std::uint16_t index) const {
  const unsigned char* block = handle->object;
  if (index > textlength(block)) return 0;
  return static_cast<signed char>(gctext(block)[index]);
}

std::int16_t gcstring::compare(const gcstring& other) const {
  return comparetexts(text(handle), text(other.handle));
}

std::int16_t gcstring::compare(const char* other) const {
  return comparetexts(text(handle), reinterpret_cast<const unsigned char*>(other));
}

std::size_t std::hash<gcstring>::operator()(const gcstring& s) const noexcept {
  const unsigned char* block = s.handle->object;
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(gctext(block)), gcstring::textlength(block)));
}
