// gcstring.h - an immutable, reference-counted string whose bytes live in the object heap.
//
// A gcstring holds a handle cell; the cell holds where the string's block lies now in its
// thread's fixed arena (gcinit, once on each thread), and every string sharing the block holds
// the same cell. A text is
// written once and never changed, so a copy costs a count, not a copy of the text, and a
// compaction that slides blocks down rewrites one cell for all holders.
//
// Offers   making: gcstring(), (const char*), (text, text), explicit (std::string_view and so
//            std::string), = from a text or a view, clear, +, += , gcconcat, substr, >> (one
//            line after its leading blanks), getline (one line, as std::getline);
//          sharing: copy, = from a gcstring, share (= that returns one more holder), move,
//            swap;
//          reading: size/length/empty, view, c_str/data, str (a safe copy), begin/end, at,
//            front/back, [] (signed, 0 past the end or below 0, for an index of any integer
//            type), find/rfind/starts_with/ends_with/contains (npos as std::string_view),
//            compare, == and <=> against a gcstring, a const char*, a std::string_view or a
//            std::string on either side, std::hash, gcstringhash (transparent), <<,
//            writeline, std::format, {fmt} with <gcstring/gcstringfmt.h>.
// Streams  <<, writeline, >> and getline are declared here against <iosfwd> alone and defined in
//          the library, so that a translation unit that includes this header pays for no stream
//          header; one that uses them includes <istream>, <ostream>, <iostream> or the like
//          itself, as it would for std::string.
// Heap     making: one cell, then one allocation, which may compact and move every block; an
//            assignment, clear, += , >> and getline then count one release (= from a gcstring
//            allocates nothing and counts one release too);
//          destruction: one release, which may compact (+ of two gcstrings counts one of its
//            own; + with a std text or a char, gcconcat and share count none);
//          copy, move construction, swap and reading: nothing is allocated, released or moved.
//          A move assignment counts one release, as = does.
// Addresses from view, c_str, data, begin and end are valid until the next allocation or
//          release: any making operation, assignment or destruction, of any string. To catch a
//          late one, build with -fsanitize=address and call gcsetdebug(true): a read of the
//          bytes a compaction freed is then reported, as long as no new block has been placed
//          there.
// Limits   a heap of at most 4 GiB (gcinit refuses more): one arena up to 65,535 bytes, segments
//          beyond, where a text too long for a segment has a large block of its own; a text at
//          most capacity - 9 bytes in one arena, and of any length that fits the capacity in a
//          heap of segments;
//          a NUL ends a text in every making operation, views, std::strings and lines read by
//          getline too; >> takes at most 254 characters of a line, the rest comes next; at
//          most 32,767 holders of one block.
// Threads  every thread has a heap of its own (gcinit on that thread, or gcsetthreaddefault),
//          and nothing is locked: the arena, the cells, the statistics, debug mode and the
//          exhaustion policy are the calling thread's. A string, and every copy of it, belongs
//          to the heap of the thread that made it, and is used on that thread only: destroying
//          it, assigning to or from it, copying it or making a text from it on another thread is
//          undefined. To pass a text to another thread, pass its bytes: a std::string made on
//          the first thread (s.str()), or a std::string_view that the other thread copies into
//          a string of its own heap while the first thread makes no heap call at all, since any
//          allocation or release there may move the block under the view. In debug mode
//          (gcsetdebug, on the thread that does it) a destruction, an assignment to (=, +=, clear,
//          >>, getline) and an assignment from (=, share) of a string of another thread's heap ends
//          the process with one of the messages below; a copy, a move and the reads (view, size, []
//          and the rest) are not caught. Outside debug mode the check costs one test of the mode. A
//          string that outlives its thread keeps its text readable: the thread's heap is kept.
// Running out (no room for a block after compaction, or no cell), by gcsetexhaustion:
//          fatal (the default): the message below on standard error, status 1;
//          throwing: gcspaceerror, a std::bad_alloc, and every value is kept: the target keeps
//          its text, the cell goes back, the heap is sound. Blocks may have moved, since the
//          refused allocation compacts first, and a line that >> or getline read is lost
//          (getline also sets badbit).
// Values   gcstring is std::regular: copyable, movable (a move leaves the source empty, holding
//          no block; it may be assigned to or destroyed) and ordered by its bytes read
//          unsigned. std::sort, std::ranges::sort, std::unique, std::find and the unordered
//          containers work, and so does std::ranges::find with a gcstring or a const char*;
//          with a std::string_view, project: std::ranges::find(v, sv, &gcstring::view) (a
//          gcstring does not convert to a view unasked, so the two have no common reference).
//
// Invariants, true between any two operations:
//   1. Every gcstring holds one cell, and the cell holds the address of a live block.
//   2. A block's count equals the number of gcstring values that hold its cell.
//   3. No operation writes into the text of a block that already exists.
// Reading never allocates, releases, compacts, changes a count or writes a text, and its
// results depend only on the texts, never on where the blocks are.
//
// Failures under the fatal policy, each through pf::fatal with status 1:
//   "Error:  Out of heap space\n"                 no cell, or no room to copy an arena text out;
//   "Error:  Out of gcobject space" + operation   the arena has no room for the block, where the
//                                                 operation is " gcstring()",
//                                                 " gcstring(const char *)",
//                                                 " gcstring(const char*,const char*)" (also +),
//                                                 " operator=gcstring&" (also >> and
//                                                 clear), " gcstring(std::string_view)",
//                                                 " operator=(std::string_view)", " substr",
//                                                 " operator+=", " gcconcat" or " getline",
//                                                 with no newline;
//   "deallocate error\n"                          a destruction brought a count below 0;
//   "Error:  More than 32767 strings share one block\n"
//                                                 a copy or an assignment would raise a count
//                                                 past what 16 bits hold (under either policy);
// and in debug mode, under either policy, where "it" is the string of another thread's heap:
//   "Error:  gcstring destroyed on a thread whose heap it does not belong to\n"
//   "Error:  gcstring assigned to on a thread whose heap it does not belong to\n"
//   "Error:  gcstring assigned from on a thread whose heap it does not belong to\n".
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error "<gcstring/gcstring.h> needs C++20 or later: compile with -std=c++20 (or gnu++20)"
#else

#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <version>

#if defined(__cpp_lib_format)
#include <format>
#endif

#include "gcheap.h"
#include "platform.h"

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

// What the making operations do when the arena or the general-purpose heap has no room.
enum class gcexhaustion : std::uint8_t {
  fatal,     // end the process with the operation's message and status 1 (the default)
  throwing,  // throw gcspaceerror, with the target as it was and the heap sound
};

// Sets the policy for every string of the calling thread from now on and returns the one it
// replaces. Each thread starts with the fatal one.
gcexhaustion gcsetexhaustion(gcexhaustion policy);

// What a making operation throws under gcexhaustion::throwing. No allocation is made to build
// or to read it: what() is written into the exception itself.
class gcspaceerror : public std::bad_alloc {
 public:
  // Which store ran out.
  enum class store : std::uint8_t {
    arena,  // the arena had no room for the block, even after every dead block was removed
    heap,   // the general-purpose heap refused a cell (or the room to copy an arena text out)
  };

  gcspaceerror(store kind, const char* operation, std::size_t request) noexcept;

  [[nodiscard]] store which() const noexcept { return which_; }
  // The operation, as the fatal message names it, without its leading blank: "substr".
  [[nodiscard]] const char* operation() const noexcept { return operation_; }
  // For the arena, the request the block was asked for: the text's length and its NUL. For the
  // heap, the bytes asked of it: a cell's size, or an arena text's length and its NUL, which
  // are copied out before the cell is asked for.
  [[nodiscard]] std::size_t request() const noexcept { return request_; }
  // The heap's capacity and the bytes in use when the request was refused (gcusage()).
  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }
  [[nodiscard]] std::uint64_t used() const noexcept { return used_; }
  [[nodiscard]] const char* what() const noexcept override { return message_; }

 private:
  store which_;
  const char* operation_;
  std::size_t request_;
  std::uint64_t capacity_;
  std::uint64_t used_;
  char message_[160];
};

class gcstring;

namespace gcstringdetail {
// The policy gcsetexhaustion sets for the calling thread, read inline by the assignments.
inline constinit thread_local gcexhaustion exhaustion = gcexhaustion::fatal;

// What a moved-from string holds: a cell outside the pool whose block lies outside the arena, a
// 10-byte block laid out as a made one (size 10, count 0, no cell, the empty text), so that
// every read finds the empty text with no test of its own. Its count of 0 tells it from every
// block a string holds, whose count is at least 1; nothing ever writes either of them, so every
// thread may read them.
inline constexpr bool littleendian = std::endian::native == std::endian::little;
alignas(8) inline unsigned char movedblock[10] = {
    littleendian ? 10 : 0, littleendian ? 0 : 10, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
inline gchandle movedcell{movedblock, 0xFFFF'FFFFu, 0xFFFF'FFFFu};

// The first of the `n` byte positions at which `left` and `right` differ, both read unsigned:
// the difference of their bytes there, or 0 when none does. Both have `n` bytes to read. Eight
// bytes are compared at a time, the last eight overlapping those before when `n` is not a
// multiple of eight, so that no read passes the `n` bytes.
inline std::int16_t comparebytes(const unsigned char* left, const unsigned char* right,
                                 std::size_t n) noexcept {
  const auto at = [&](std::size_t i) -> std::int16_t {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, left + i, sizeof a);
    std::memcpy(&b, right + i, sizeof b);
    if (a == b) return 0;
    const std::uint64_t x = a ^ b;
    const int bit = littleendian ? std::countr_zero(x) : std::countl_zero(x);
    const std::size_t k = i + static_cast<std::size_t>(bit / 8);
    return static_cast<std::int16_t>(left[k] - right[k]);
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      if (const std::int16_t d = at(i); d != 0) return d;
    }
    return n % 8 == 0 ? std::int16_t{0} : at(n - 8);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (left[i] != right[i]) return static_cast<std::int16_t>(left[i] - right[i]);
  }
  return 0;
}
}  // namespace gcstringdetail

// An argument that names a text: anything a std::string_view is made from, or a gcstring; not
// a null pointer constant, which names no text.
template <class T>
concept gctextlike = (std::convertible_to<const T&, std::string_view> &&
                      !std::same_as<std::remove_cv_t<T>, std::nullptr_t>) ||
                     std::same_as<std::remove_cv_t<T>, gcstring>;

// The standard library's own texts, which the + forms with a view take exactly: not what merely
// converts to one, so that `s + "x"` keeps the meaning it has always had.
template <class T>
concept gcstdtext = std::same_as<T, std::string_view> || std::same_as<T, std::string>;

// A piece gcconcat takes: a gcstring, a std::string_view, a std::string, a NUL-terminated text
// (a const char* or a character array such as a literal) or a char. Not a null pointer constant.
template <class T>
concept gcconcatpiece = std::same_as<T, gcstring> || gcstdtext<T> || std::same_as<T, char> ||
    (std::convertible_to<const T&, const char*> &&
     !std::same_as<std::remove_cv_t<T>, std::nullptr_t>);

// The character types wider than char, which operator[] refuses as indexes: a character is
// not a position, and the 16-bit form would cut the widest of them.
template <class T>
concept gcwidechar = std::same_as<T, wchar_t> || std::same_as<T, char8_t> ||
    std::same_as<T, char16_t> || std::same_as<T, char32_t>;

// An index that operator[] takes besides std::uint16_t: any integer type but bool, char and the
// wider character types. A bool or a char still converts to the 16-bit form, as it always has,
// and neither can be cut by it.
template <class T>
concept gcindex =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !gcwidechar<T>;

class gcstring {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using const_iterator = std::string_view::const_iterator;
  using iterator = const_iterator;
  static constexpr std::size_t npos = std::string_view::npos;

  // The empty text: one block made with a request of 1.
  gcstring() : handle(nullptr) {
    const gcmade made = make(1, names::empty);
    *gctext(made.block) = '\0';
    handle = made.cell;
  }

  // A copy of `text`, which must not be null. The text is counted here, inline, so that the
  // count of a literal costs nothing at run time. It may be the text of a block, see fromarena.
  gcstring(const char* text)  // NOLINT(google-explicit-constructor): a text converts, as usual
      : handle(nullptr) {
    if (gcinarena(text)) [[unlikely]] {
      handle = fromarena(text, "", names::text);
      return;
    }
    const std::size_t n = std::strlen(text);
    const gcmade made = make(n + 1, names::text);
    std::memcpy(gctext(made.block), text, n + 1);
    handle = made.cell;
  }

  // `first` followed by `second`, neither of which may be null. Either may be the text of a
  // block, see fromarena.
  gcstring(const char* first, const char* second) : handle(nullptr) {
    if (gcinarena(first) || gcinarena(second)) [[unlikely]] {
      handle = fromarena(first, second, names::join);
      return;
    }
    const std::size_t n1 = std::strlen(first);
    const std::size_t n2 = std::strlen(second);
    const gcmade made = make(n1 + n2 + 1, names::join);
    unsigned char* t = gctext(made.block);
    std::memcpy(t, first, n1);
    std::memcpy(t + n1, second, n2 + 1);
    handle = made.cell;
  }

  // A copy of the bytes of `text` up to its first NUL, if it holds one: a text ends at a NUL
  // here as everywhere in this class. A std::string converts through its view. Explicit, since
  // it makes a block. The view may lie in the arena, another string's view() among them.
  explicit gcstring(std::string_view text) : handle(nullptr) {
    const std::size_t n = textbefore(text);
    if (n != 0 && gcinarena(text.data())) [[unlikely]] {
      handle = fromarena(text.data(), n, names::view);
      return;
    }
    const gcmade made = make(n + 1, names::view);
    copytext(made.block, bytesof(text), n);
    handle = made.cell;
  }

  // A null text is no text: the constructions and the assignment do not take one.
  gcstring(std::nullptr_t) = delete;
  gcstring(std::nullptr_t, const char*) = delete;
  gcstring(const char*, std::nullptr_t) = delete;
  gcstring(std::nullptr_t, std::nullptr_t) = delete;
  gcstring& operator=(std::nullptr_t) = delete;

  // Shares `other`'s block: one more count, nothing allocated. A copy of a moved-from string is
  // another moved-from string.
  gcstring(const gcstring& other) : handle(other.handle) { raisecount(handle); }

  // Takes `other`'s block, count and all, and leaves `other` moved-from: it reads as the empty
  // text and holds no block, so nothing is allocated and nothing can fail. A moved-from string
  // may be read, copied, assigned to, moved and destroyed like any other.
  gcstring(gcstring&& other) noexcept : handle(other.handle) { other.handle = movedcell(); }

  // Lets go of the block, gives its cell back if this was the last holder, then counts one
  // release in the heap, which may compact. A moved-from string lets go of nothing and counts its
  // release all the same, so that a program counts the releases it would count if its moves
  // were copies.
  ~gcstring() {
    onthisthread(handle, use::destroyed);
    if (gcrefcount(handle->object) <= 0) [[unlikely]] {
      if (handle != movedcell()) overreleased(handle);
      gcrelease();
      return;
    }
    (void)gclower(handle);
    gcrelease();
  }

  // Makes this string share `source`'s block, lets go of its own and counts one release: what
  // share(source) does with the holder it returns destroyed at once. Nothing is allocated;
  // self-assignment is harmless. The new holder is counted before the old one is dropped, so
  // assigning a string to itself or to a string that shares its block never lets the count
  // reach 0.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): safe by that order, see above
  gcstring& operator=(const gcstring& source) {
    onthisthread(source.handle, handle);
    gchandle* const cell = source.handle;
    const std::int16_t count = gcrefcount(cell->object);
    if (!roomfor(count, 2)) [[unlikely]] {
      (void)share(source);
      return *this;
    }
    gcraise(cell->object, 1);
    lowercount(handle);
    handle = cell;
    gcrelease();
    return *this;
  }

  // Takes `source`'s block as the move constructor does, lets go of this string's own and counts
  // one release, as the copy assignment does; `source` is left moved-from. Assigning a string to
  // itself changes nothing and counts nothing.
  gcstring& operator=(gcstring&& source) noexcept {
    if (&source != this) [[likely]] {
      onthisthread(source.handle, handle);
      gchandle* const cell = source.handle;
      source.handle = movedcell();
      lowercount(handle);
      handle = cell;
      gcrelease();
    }
    return *this;
  }

  // Makes this string share `source`'s block, lets go of its own and returns one more holder of
  // `source`'s block, which the caller destroys like any other string; nothing is released here.
  // `a = b` is `a.share(b)` with the holder destroyed at once. Both new holders are counted at
  // once when the count has room for two; nearer the limit the steps are taken one at a time,
  // so a fatal error finds the same counts it would have found.
  [[nodiscard]] gcstring share(const gcstring& source) {
    onthisthread(source.handle, handle);
    gchandle* const cell = source.handle;
    const std::int16_t count = gcrefcount(cell->object);
    if (!roomfor(count, 2)) [[unlikely]] {
      raisecount(cell);
      lowercount(handle);
      handle = cell;
      return *this;
    }
    gcraise(cell->object, 2);
    lowercount(handle);
    handle = cell;
    return gcstring(cell, adopting{});
  }

  // Makes this string hold a new block with a copy of `text`, which must not be null, lets go of
  // the old block and counts one release. Strings that shared the old block keep it. `text` may
  // be the text of a block, this string's own among them, see fromarena. Under the fatal policy
  // the old block is let go of before the new one is asked for, so the allocation may reuse its
  // room; under the throwing policy only after, so that a refusal leaves this string as it was.
  gcstring& operator=(const char* text) {
    if (gcinarena(text)) [[unlikely]]
      return assignarena(text, boundedlength(text), names::assign);
    return assignoutside(text, std::strlen(text), names::assign);
  }

  // The same for the bytes of `text` up to its first NUL, if it holds one.
  gcstring& operator=(std::string_view text) {
    const std::size_t n = textbefore(text);
    if (n != 0 && gcinarena(text.data())) [[unlikely]]
      return assignarena(text.data(), n, names::assignview);
    return assignoutside(bytesof(text), n, names::assignview);
  }

  // The empty text, as `*this = ""` makes it: one block with a request of 1, one release.
  void clear() { (void)assignoutside("", 0, names::assign); }

  // This text followed by `right`'s, in one new block: one cell and one allocation, with both
  // texts read after it, then the old block let go of and one release counted, as an assignment
  // does. No temporary string is made. Under either policy the old block is let go of only after
  // the new one is made, since its text is copied into it; a refusal leaves this string as it
  // was. In a loop each += copies the whole text made so far: to join many pieces, make the
  // result once with gcconcat.
  gcstring& operator+=(const gcstring& right) { return append(pieceof(right)); }
  // The same with a NUL-terminated text, which must not be null, with the bytes of a
  // std::string_view up to its first NUL, or with one byte (a NUL appends nothing). Any of them
  // may lie in the arena.
  gcstring& operator+=(const char* text) { return append(pieceof(text)); }
  gcstring& operator+=(std::string_view text) { return append(pieceof(text)); }
  template <std::same_as<char> C>
  gcstring& operator+=(C c) {
    return append(pieceof(c));
  }
  gcstring& operator+=(std::nullptr_t) = delete;

  // Exchanges the two strings' cells: no count changes, nothing is allocated.
  void swap(gcstring& other) noexcept { std::swap(handle, other.handle); }
  friend void swap(gcstring& left, gcstring& right) noexcept { left.swap(right); }

  // A new string: `left`'s text followed by `right`'s. Both operands are left as they were.
  // The result holds a block with a count of 1 and the concatenation counts one release, as a
  // local copied out and then destroyed would: the copy and the destruction leave the count as
  // it was, so only the release is made, at the same moment. A text literal on either side
  // becomes a string first (`s + "x"` makes two blocks); a std::string_view, a std::string or a
  // char does not, see below.
  friend gcstring operator+(const gcstring& left, const gcstring& right) {
    return gcstring(left, right, joining{});
  }

  // A new string: the text followed by the bytes of a std::string_view or a std::string up to
  // the first NUL they hold, or by one byte (a NUL adds nothing); and the same the other way
  // round. One cell and one allocation, the string's text read after it; nothing is released.
  // Only these types themselves take these forms: what merely converts to a view, a text
  // literal among them, takes the form above, as it always has.
  template <class T>
  requires gcstdtext<T> || std::same_as<T, char>
  friend gcstring operator+(const gcstring& left, const T& right) {
    const piece pieces[] = {pieceof(left), pieceof(right)};
    return gcstring(joinpieces(pieces, names::join), adopting{});
  }
  template <class T>
  requires gcstdtext<T> || std::same_as<T, char>
  friend gcstring operator+(const T& left, const gcstring& right) {
    const piece pieces[] = {pieceof(left), pieceof(right)};
    return gcstring(joinpieces(pieces, names::join), adopting{});
  }

  // Every piece joined into one new block, with one cell and one allocation and nothing
  // released; see gcconcat below the class.
  template <gcconcatpiece... P>
  friend gcstring gcconcat(const P&... pieces);

  // A new string of the `count` bytes from `pos` on, or as many as there are: a block of its own
  // made through a new cell, as every making operation does, with the text read through this
  // string's cell after the allocation. Throws std::out_of_range when `pos` is past the end.
  [[nodiscard]] gcstring substr(std::size_t pos = 0, std::size_t count = npos) const {
    const std::size_t n = size();
    if (pos > n) [[unlikely]]
      outofrange("gcstring::substr", pos, n);
    return gcstring(*this, pos, count < n - pos ? count : n - pos, slicing{});
  }

  // Reads one line: skips whitespace, takes at most 254 characters up to a newline, skips
  // whitespace again when the stream is still good, and assigns what it took (the empty text at
  // the end of the input). The bytes consumed and the state bits set are those of
  // `in >> std::ws`, `in.get(buffer, 255, '\n')` and, unless that left the stream at its end or
  // failed, `in >> std::ws`, on any input stream; a NUL read ends the text there. So a line that
  // ends at the end of the input leaves end of file alone, and `while (in >> s)` sees it; only
  // an extraction that reads nothing fails. What gcount() gives afterwards is unspecified.
  friend std::istream& operator>>(std::istream& in, gcstring& target);

  // Reads one line as std::getline into a std::string does, case for case: the bytes up to the
  // next `delim` are taken, the delimiter is consumed and not stored, and the stream's state bits
  // and this string's text afterwards are those std::getline leaves. An empty line gives the
  // empty text; a last line without its delimiter is read and sets eofbit; a call with nothing
  // left to read sets eofbit and failbit and gives the empty text; a stream not good to start
  // with gets failbit and leaves the string alone. Any length is read, though a line the arena
  // cannot hold is refused as below. A NUL in the line ends the text there, as everywhere in
  // this class; the rest of the line is still consumed. The line is copied straight from the
  // stream's buffer when it lies there whole.
  // Heap calls: one cell and one allocation for the line, then the old block let go of and one
  // release, as an assignment from a text (whose order under each policy it keeps); nothing when
  // the stream is not good. A line that does not lie whole in the stream's buffer is gathered
  // first in storage from the general-purpose heap, given back before the call returns: one
  // request more, and one more each time the line outgrows it. When the heap cannot hold the
  // line, or that storage is refused: under the fatal policy the process ends with the heap's
  // message, " getline" for the arena and "Out of heap space" for a cell or that storage; under
  // the throwing policy the stream gets badbit, the string keeps its text, and the gcspaceerror
  // reaches the caller whatever the stream's exception mask, which would turn it into badbit
  // alone. Found by argument-dependent
  // lookup, so `using std::getline; getline(in, s)` takes it.
  friend std::istream& getline(std::istream& in, gcstring& target, char delim);
  friend std::istream& getline(std::istream& in, gcstring& target);
  friend std::istream& getline(std::istream&& in, gcstring& target, char delim);
  friend std::istream& getline(std::istream&& in, gcstring& target);

  // Writes the text as any NUL-terminated text is written: width, fill and adjustment apply.
  friend std::ostream& operator<<(std::ostream& out, const gcstring& s);

  // Writes the text and a newline, as `out << s << '\n'` does, in one step when the stream is
  // the program's own plain standard output and both fit in its buffer.
  friend std::ostream& writeline(std::ostream& out, const gcstring& s);

  // ---------------------------------------------------------------------------------------------
  // Reading, in constant time unless said otherwise; nothing here allocates or releases. Every
  // address handed out follows the address rule at the top of this header.

  // The text's length, from its block's size.
  [[nodiscard]] std::size_t size() const noexcept { return textlength(handle->object); }
  [[nodiscard]] std::size_t length() const noexcept { return size(); }
  [[nodiscard]] bool empty() const noexcept { return *gctext(handle->object) == '\0'; }

  // The text, NUL-terminated; valid until the next allocation or release, as the top says.
  [[nodiscard]] const char* c_str() const noexcept {
    return reinterpret_cast<const char*>(gctext(handle->object));
  }
  [[nodiscard]] const char* data() const noexcept { return c_str(); }
  [[nodiscard]] std::string_view view() const noexcept {
    const unsigned char* block = handle->object;
    return {reinterpret_cast<const char*>(gctext(block)), textlength(block)};
  }
  // A copy of the text that no compaction touches.
  [[nodiscard]] std::string str() const { return std::string(view()); }

  [[nodiscard]] const_iterator begin() const noexcept { return view().begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return view().end(); }

  // The byte at `index` as a char; throws std::out_of_range when `index` is not below size().
  [[nodiscard]] char at(std::size_t index) const {
    const std::string_view text = view();
    if (index >= text.size()) [[unlikely]]
      outofrange("gcstring::at", index, text.size());
    return text[index];
  }
  // The first and the last byte; '\0' for the empty string, whose only byte is its terminator.
  [[nodiscard]] char front() const noexcept { return c_str()[0]; }
  [[nodiscard]] char back() const noexcept {
    const std::string_view text = view();
    return text.empty() ? '\0' : text.back();
  }

  // The byte at `index`, read as a signed character and widened with its sign (-128 to 127).
  // The terminator and every index past it give 0; that is no error. The index is bounded by
  // the text's length, which the block's size gives in constant time.
  [[nodiscard]] std::int16_t operator[](std::uint16_t index) const;

  // The same for an index of any other integer type but bool and the character types, never cut
  // to 16 bits: a negative index, or one at or past the length, gives 0 whatever its width.
  template <gcindex I>
  [[nodiscard]] std::int16_t operator[](I index) const noexcept {
    const std::string_view text = view();
    if (std::cmp_less(index, 0) || std::cmp_greater_equal(index, text.size())) return 0;
    return static_cast<signed char>(text[static_cast<std::size_t>(index)]);
  }
  template <gcwidechar C>
  std::int16_t operator[](C) const = delete;

  // Searches, as std::string_view's: positions in bytes, npos when there is none. The needle is
  // a char, anything a std::string_view is made from, or another gcstring; it may lie in the
  // arena, since nothing here can move a block. Linear in the lengths.
  template <gctextlike T>
  [[nodiscard]] std::size_t find(const T& needle, std::size_t pos = 0) const noexcept {
    return view().find(viewof(needle), pos);
  }
  [[nodiscard]] std::size_t find(char c, std::size_t pos = 0) const noexcept {
    return view().find(c, pos);
  }
  template <gctextlike T>
  [[nodiscard]] std::size_t rfind(const T& needle, std::size_t pos = npos) const noexcept {
    return view().rfind(viewof(needle), pos);
  }
  [[nodiscard]] std::size_t rfind(char c, std::size_t pos = npos) const noexcept {
    return view().rfind(c, pos);
  }
  template <gctextlike T>
  [[nodiscard]] bool starts_with(const T& prefix) const noexcept {
    return view().starts_with(viewof(prefix));
  }
  [[nodiscard]] bool starts_with(char c) const noexcept { return view().starts_with(c); }
  template <gctextlike T>
  [[nodiscard]] bool ends_with(const T& suffix) const noexcept {
    return view().ends_with(viewof(suffix));
  }
  [[nodiscard]] bool ends_with(char c) const noexcept { return view().ends_with(c); }
  template <gctextlike T>
  [[nodiscard]] bool contains(const T& needle) const noexcept {
    return view().find(viewof(needle)) != npos;
  }
  [[nodiscard]] bool contains(char c) const noexcept { return view().find(c) != npos; }

  // Three-way comparison of this text with `other`'s, bytes read as unsigned values from 0 to
  // 255 and each terminator taking part as 0: 0 when no byte differs, otherwise this text's byte
  // minus the other's at the first difference, from -255 to 255. A proper prefix orders first.
  // No case folding, no locale. Both lengths are known, so the first difference is searched a
  // word at a time, as memcmp would.
  [[nodiscard]] std::int16_t compare(const gcstring& other) const noexcept {
    const unsigned char* left = handle->object;
    const unsigned char* right = other.handle->object;
    if (left == right) return 0;
    const std::size_t n1 = textlength(left);
    const std::size_t n2 = textlength(right);
    return gcstringdetail::comparebytes(gctext(left), gctext(right), (n1 < n2 ? n1 : n2) + 1);
  }

  // The same with a NUL-terminated text, which must not be null. It may be the text of a block:
  // nothing here can move one.
  [[nodiscard]] std::int16_t compare(const char* other) const noexcept {
    const unsigned char* left = handle->object;
    const std::size_t n1 = textlength(left);
    const std::size_t n2 = std::strlen(other);
    return gcstringdetail::comparebytes(gctext(left), reinterpret_cast<const unsigned char*>(other),
                                        (n1 < n2 ? n1 : n2) + 1);
  }
  std::int16_t compare(std::nullptr_t) const = delete;

  // Ordering and equality by the bytes read unsigned, with a string, a text, a std::string_view
  // or a std::string on either side. Nothing is made into a string first. A string_view that
  // holds a NUL is compared as the bytes it holds, so it equals no gcstring.
  friend bool operator==(const gcstring& left, const gcstring& right) noexcept {
    return left.view() == right.view();
  }
  friend bool operator==(const gcstring& left, const char* right) noexcept {
    return left.compare(right) == 0;
  }
  friend bool operator==(const gcstring& left, std::string_view right) noexcept {
    return left.view() == right;
  }
  friend std::strong_ordering operator<=>(const gcstring& left, const gcstring& right) noexcept {
    return left.compare(right) <=> 0;
  }
  friend std::strong_ordering operator<=>(const gcstring& left, const char* right) noexcept {
    return left.compare(right) <=> 0;
  }
  friend std::strong_ordering operator<=>(const gcstring& left, std::string_view right) noexcept {
    return left.view().compare(right) <=> 0;
  }
  friend bool operator==(const gcstring&, std::nullptr_t) = delete;
  friend std::strong_ordering operator<=>(const gcstring&, std::nullptr_t) = delete;

  // The cell this string holds, for tests and tools that look at the heap.
  [[nodiscard]] const gchandle* cell() const { return handle; }

 private:
  friend struct std::hash<gcstring>;

  // The operation named in the message of a failed allocation.
  struct names {
    static constexpr const char* empty = " gcstring()";
    static constexpr const char* text = " gcstring(const char *)";
    static constexpr const char* join = " gcstring(const char*,const char*)";
    static constexpr const char* assign = " operator=gcstring&";
    static constexpr const char* view = " gcstring(std::string_view)";
    static constexpr const char* assignview = " operator=(std::string_view)";
    static constexpr const char* substr = " substr";
    static constexpr const char* append = " operator+=";
    static constexpr const char* concat = " gcconcat";
    static constexpr const char* getline = " getline";
  };

  // One piece of a joined text: the text of the block that `cell` holds, reached through the
  // cell when it is copied, since the allocation may move it; or, when `cell` is null, the `n`
  // bytes at `bytes`, which hold no NUL, are never null and may lie in the arena.
  struct piece {
    const gchandle* cell;
    const char* bytes;
    std::size_t n;
  };

  template <class T>
  static piece pieceof(const T& p) {
    if constexpr (std::same_as<T, gcstring>) {
      return {p.handle, nullptr, textlength(p.handle->object)};
    } else if constexpr (std::same_as<T, char>) {
      return {nullptr, &p, p == '\0' ? 0U : 1U};
    } else if constexpr (gcstdtext<T>) {
      const std::string_view text(p);
      return {nullptr, bytesof(text), textbefore(text)};
    } else {
      const char* text = p;
      return {nullptr, text, gcinarena(text) ? boundedlength(text) : std::strlen(text)};
    }
  }

  // A new cell holding a new block, with a count of 1, of the pieces one after another and a
  // NUL. A piece of bytes that lie in the arena could be moved or overwritten by the allocation,
  // so then every piece is copied out first, see joinarena; otherwise each is copied once,
  // straight into the block, a string's text through its cell after the allocation.
  template <std::size_t N>
  static gchandle* joinpieces(const piece (&pieces)[N], const char* operation) {
    std::size_t total = 0;
    bool inarena = false;
    for (const piece& p : pieces) {
      total += p.n;
      inarena = inarena || (p.cell == nullptr && p.n != 0 && gcinarena(p.bytes));
    }
    if (inarena) [[unlikely]]
      return joinarena(pieces, N, total, operation);
    const gcmade made = make(total + 1, operation);
    unsigned char* t = gctext(made.block);
    for (const piece& p : pieces) {
      const char* from =
          p.cell != nullptr ? reinterpret_cast<const char*>(gctext(p.cell->object)) : p.bytes;
      std::memcpy(t, from, p.n);
      t += p.n;
    }
    *t = '\0';
    return made.cell;
  }
  // joinpieces for `count` pieces of `total` bytes when some lie in the arena: all copied out
  // first, as fromarena copies, then the cell and the block.
  static gchandle* joinarena(const piece* pieces, std::size_t count, std::size_t total,
                             const char* operation);

  // operator+= for every right-hand side: the joined text in a new block, then the old one let
  // go of and one release counted.
  gcstring& append(const piece& right) {
    onthisthread(handle, use::assignedto);
    const piece pieces[] = {pieceof(*this), right};
    gchandle* const cell = joinpieces(pieces, names::append);
    lowercount(handle);
    handle = cell;
    gcrelease();
    return *this;
  }

  // The operands' texts live in blocks that the allocation may move, so they are taken through
  // their cells only after it. Ends with the release that operator+ counts.
  struct joining {};
  gcstring(const gcstring& left, const gcstring& right, joining) : handle(nullptr) {
    const std::size_t n1 = textlength(left.handle->object);
    const std::size_t n2 = textlength(right.handle->object);
    const gcmade made = make(n1 + n2 + 1, names::join);
    unsigned char* t = gctext(made.block);
    std::memcpy(t, gctext(left.handle->object), n1);
    std::memcpy(t + n1, gctext(right.handle->object), n2 + 1);
    handle = made.cell;
    gcrelease();
  }

  // substr: `n` bytes of `source` from `pos`, taken through its cell after the allocation.
  struct slicing {};
  gcstring(const gcstring& source, std::size_t pos, std::size_t n, slicing) : handle(nullptr) {
    const gcmade made = make(n + 1, names::substr);
    copytext(made.block, reinterpret_cast<const char*>(gctext(source.handle->object)) + pos, n);
    handle = made.cell;
  }

  // operator>> by the library's own reads, into a buffer.
  static std::istream& extractbuffered(std::istream& in, gcstring& target);
  // operator>> on a stream other than a plain text file.
  static std::istream& extractstream(std::istream& in, gcstring& target);

  // operator= for the `n` bytes at `text`, which hold no NUL and do not lie in the arena, such
  // as a line found in an input's buffer: the new block, then one release, as the holder the
  // assignment once returned made when it was destroyed at once. The bytes are copied once,
  // straight into the new block, and given their NUL there.
  gcstring& assignoutside(const char* text, std::size_t n, const char* operation) {
    assignblock(text, n, operation);
    gcrelease();
    return *this;
  }

  // operator= for the `n` bytes at `text`, which lie in the arena; see fromarena.
  gcstring& assignarena(const char* text, std::size_t n, const char* operation);

  // Lets go of this string's block, then makes it hold a new one with the `n` bytes at `text`
  // and a NUL, with a count of 1; returns the block's address, valid until the next allocation
  // or release. Under the throwing policy the order is the other way, see keepingassign.
  unsigned char* assignblock(const char* text, std::size_t n, const char* operation) {
    onthisthread(handle, use::assignedto);
    if (throwing()) [[unlikely]]
      return keepingassign(text, n, operation);
    if (gcsize(handle->object) == 0) [[unlikely]]
      return assignoverlarge(text, n, operation);
    lowercount(handle);
    const gcmade made = make(n + 1, operation);
    handle = made.cell;
    copytext(made.block, text, n);
    return made.block;
  }

  // assignblock for a string whose block is a large one, which the allocation may give back once
  // its count has fallen to 0: a text inside it, when this string is its last holder, is copied
  // out first, into storage from the general-purpose heap (one request before the cell's, given
  // back at the end), so that the new block needs room for one copy of it, as in an arena.
  unsigned char* assignoverlarge(const char* text, std::size_t n, const char* operation);

  // assignblock that lets go of the old block only once the new one is made, so that a refusal
  // leaves this string, its block and its count as they were.
  unsigned char* keepingassign(const char* text, std::size_t n, const char* operation);

  // A new cell and block, with a count of 1, for `first` followed by `second`, either of which
  // lies in the arena. The allocation may move those bytes, or remove them
  // with a dead block, the block of an assignment's own target among them; so they are copied
  // out first, into storage from the general-purpose heap that is given back at the end. That
  // request comes before the cell's, and its refusal is the same out-of-heap error. A text in
  // the arena is counted only up to the arena's end. Texts from elsewhere never come here, and
  // every heap call of theirs is as it would be without this path.
  static gchandle* fromarena(const char* first, const char* second, const char* operation);
  // The same for the `n` bytes at `text`, which lie in the arena and hold no NUL.
  static gchandle* fromarena(const char* text, std::size_t n, const char* operation);

  // Takes over a holder already counted in the block's header.
  struct adopting {};
  gcstring(gchandle* cell, adopting) : handle(cell) {}

  // The length of the text of a block the class made, read from its size. Such a text never
  // holds a NUL before its terminator, and its block is the header, the text, the NUL and at
  // most one spare byte, so the NUL is the block's last byte or the one before it. The spare
  // byte, when there is one, is never read: the byte before it is the NUL, which no text byte
  // can be. Every such block is at least 10 bytes long, so both bytes lie after the header.
  // A large block's size is 0; its length is kept beside it.
  static std::size_t textlength(const unsigned char* block) {
    const std::size_t bytes = gcsize(block);
    if (bytes == 0) [[unlikely]]
      return gclargelength(block);
    return bytes - gcheadersize - 1 - (block[bytes - 2] == '\0' ? 1 : 0);
  }

  // The bytes of `text` before its first NUL: all of them when it holds none.
  static std::size_t textbefore(std::string_view text) {
    if (text.empty()) return 0;
    const void* nul = std::memchr(text.data(), '\0', text.size());
    return nul == nullptr ? text.size()
                          : static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
  }

  // The length of a NUL-terminated text that lies in the arena, counted no further than the
  // arena's end.
  static std::size_t boundedlength(const char* text);

  template <gctextlike T>
  static std::string_view viewof(const T& text) noexcept {
    if constexpr (std::same_as<T, gcstring>) {
      return text.view();
    } else {
      return std::string_view(text);
    }
  }

  // The `n` bytes at `text`, which is never null, and a NUL, written into the new block's text.
  static void copytext(unsigned char* block, const char* text, std::size_t n) {
    unsigned char* t = gctext(block);
    std::memcpy(t, text, n);
    t[n] = '\0';
  }

  // The bytes of a view, never null: a view with no bytes may have no address.
  static const char* bytesof(std::string_view text) { return text.empty() ? "" : text.data(); }

  static bool throwing() { return gcstringdetail::exhaustion == gcexhaustion::throwing; }

  // A new cell and block for `request` bytes, as gcmake makes them, with the ends of exhaustion
  // below when either is refused. The block's address is valid until the next allocation or
  // release.
  static gcmade make(std::size_t request, const char* operation) {
    const gcmade made = gcmake(request);
    if (made.block == nullptr) [[unlikely]]
      refused(made.cell, request, operation);
    return made;
  }

  // The ends of exhaustion under the policy in force. Under the throwing one, outofspace gives
  // `cell` back first. refused is the end of either for a make: out of heap space when no cell
  // came, of arena space when no block did.
  [[noreturn]] static void outofheap(const char* operation, std::size_t request);
  [[noreturn]] static void outofspace(gchandle* cell, std::size_t request, const char* operation);
  [[noreturn]] static void refused(gchandle* cell, std::size_t request, const char* operation);
  [[noreturn]] static void outofrange(const char* operation, std::size_t index, std::size_t size);

  // The cell every moved-from string holds.
  static gchandle* movedcell() { return &gcstringdetail::movedcell; }

  // Whether a block with `count` holders, one that some string holds, can take `more` holders
  // at once: its count is at least 1, which the moved-from block's 0 is not, and stays within
  // 16 bits.
  static bool roomfor(std::int16_t count, int more) {
    return static_cast<std::uint16_t>(count - 1) <= INT16_MAX - 1 - more;
  }

  // Lowers the count without checking it, and gives the cell back when it reaches 0. The
  // moved-from block is left as it is.
  static void lowercount(gchandle* cell) {
    if (gcrefcount(cell->object) <= 0 && cell == movedcell()) [[unlikely]]
      return;
    (void)gclower(cell);
  }

  // The end of a destruction that found its block with no holder: "deallocate error", once the
  // count has been lowered as any destruction lowers it.
  [[noreturn]] static void overreleased(gchandle* cell);

  // The end of a copy or an assignment that would raise a count past 16 bits.
  [[noreturn]] static void toomanyholders();

  // What a string of another thread's heap was found used for, in debug mode.
  enum class use : std::uint8_t { destroyed, assignedto, assignedfrom };

  // In debug mode, ends the process when `cell` is of another thread's heap: a string's use that
  // gcdebugging() tells apart from the usual one with one test. The moved-from cell is every
  // thread's. wrongthread is the out-of-line rest.
  static void onthisthread(const gchandle* cell, use what) {
    if (gcdebugging()) [[unlikely]]
      wrongthread(cell, what);
  }
  // The same for an assignment from `source`'s cell to the string that holds `target`.
  static void onthisthread(const gchandle* source, const gchandle* target) {
    if (gcdebugging()) [[unlikely]] {
      wrongthread(source, use::assignedfrom);
      wrongthread(target, use::assignedto);
    }
  }
  static void wrongthread(const gchandle* cell, use what);

  // One more holder of the block of `cell`; fatal when its count is at the 16-bit limit. The
  // moved-from block is left as it is.
  static void raisecount(const gchandle* cell) {
    unsigned char* block = cell->object;
    const std::int16_t count = gcrefcount(block);
    if (!roomfor(count, 1)) [[unlikely]] {
      if (cell == movedcell()) return;
      if (count == INT16_MAX) toomanyholders();
    }
    gcraise(block, 1);
  }

  gchandle* handle;
};

// Every piece joined, in order, into one new string: gcstring, std::string_view and std::string
// pieces up to the first NUL they hold, NUL-terminated texts (which must not be null) and chars
// (a NUL adds nothing). One cell and one allocation for the whole text, which the strings'
// texts are read after, then each piece copied once; nothing is released. No pieces give the
// empty text. Any piece may lie in the arena, a string's own view among them; then the pieces
// are copied out first, into storage from the general-purpose heap that is given back at once.
// Failures are those of `+`, named " gcconcat".
//   gcstring line = gcconcat(name, ": ", count_text, '\n');
template <gcconcatpiece... P>
gcstring gcconcat(const P&... pieces) {
  const gcstring::piece parts[] = {gcstring::piece{nullptr, "", 0}, gcstring::pieceof(pieces)...};
  return gcstring(gcstring::joinpieces(parts, gcstring::names::concat), gcstring::adopting{});
}

// Hashes the text's bytes, so strings that compare equal hash equal wherever their blocks are,
// and a gcstring can key the standard unordered containers. It is the hash of the text's
// std::string_view.
template <>
struct std::hash<gcstring> {
  std::size_t operator()(const gcstring& s) const noexcept;
};

// The same hash, transparent: with std::equal_to<> as the equality, an unordered container keyed
// by gcstring finds a const char*, a std::string_view or a std::string without making a string.
//   std::unordered_map<gcstring, int, gcstringhash, std::equal_to<>> m;  m.find("text");
struct gcstringhash {
  using is_transparent = void;
  std::size_t operator()(const gcstring& s) const noexcept { return std::hash<gcstring>{}(s); }
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
  std::size_t operator()(const char* text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
  std::size_t operator()(const std::string& text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

#if defined(__cpp_lib_format)
// std::format("{:>8}", s) formats the text as a std::string_view would be.
template <>
struct std::formatter<gcstring, char> : std::formatter<std::string_view, char> {
  template <class Context>
  auto format(const gcstring& s, Context& context) const {
    return std::formatter<std::string_view, char>::format(s.view(), context);
  }
};
#endif

#pragma GCC visibility pop

#endif  // C++20
