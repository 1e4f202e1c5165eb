// gcstring.h - an immutable, reference-counted string whose bytes live in the object heap.
//
// Ownership and lifetime: a gcstring holds the address of a handle cell, never of its text. The
// cell holds the current address of the string's block in the object heap, and every gcstring
// that refers to the block holds the same cell; the block's header counts them. A text is
// written once, when its block is made, and never changed, so copying and assigning only move
// cell addresses and counts. When the count falls to 0 the cell goes back to the pool at once;
// the dead block stays in the arena until a compaction removes it.
//
// Any operation that makes a block (the three constructors other than the copy, the assignment
// from a text, operator+ and operator>>) and every destruction may compact the arena and move
// every block. A text address taken from a block dies at the next such call: the class itself
// reaches each text through the cell at the moment it uses it.
//
// Character access, comparison, the relational operators and the hash only read: none of them
// allocates, releases, compacts, changes a count or writes a text. Their results depend only on
// the texts, never on where the blocks are, so they are the same before and after any
// compaction.
//
// Invariants, true between any two operations:
//   1. Every gcstring holds one cell, and the cell holds the address of a live block.
//   2. A block's count equals the number of gcstring values that hold its cell.
//   3. No operation writes into the text of a block that already exists.
//
// Failures are never returned. Each ends the process through pf::fatal with status 1:
//   "Error:  Out of heap space\n"                 no cell could be obtained;
//   "Error:  Out of gcobject space" + operation   the arena has no room for the block, where the
//                                                 operation is one of " gcstring()",
//                                                 " gcstring(const char *)",
//                                                 " gcstring(const char*,const char*)" (also
//                                                 operator+) and " operator=gcstring&" (also
//                                                 operator>>), with no newline;
//   "deallocate error\n"                          a destruction brought a count below 0;
//   "Error:  More than 32767 strings share one block\n"
//                                                 a copy or an assignment would raise a count
//                                                 past what 16 bits hold.
//
// Nothing here is thread-safe.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <istream>
#include <ostream>

#include "gcheap.h"
#include "platform.h"

class gcstring {
 public:
  // The empty text: one block made with a request of 1.
  gcstring() : handle(newcell()) { *gctext(makeblock(handle, 1, names::empty)) = '\0'; }

  // A copy of `text`, which must not be null. The text is counted here, inline, so that the
  // count of a literal costs nothing at run time. It may be the text of a block, see fromarena.
  gcstring(const char* text)  // NOLINT(google-explicit-constructor): a text converts, as usual
      : handle(nullptr) {
    if (gcinarena(text)) [[unlikely]] {
      handle = fromarena(text, "", names::text, 1);
      return;
    }
    const std::size_t n = std::strlen(text);
    handle = newcell();
    std::memcpy(gctext(makeblock(handle, n + 1, names::text)), text, n + 1);
  }

  // `first` followed by `second`, neither of which may be null. Either may be the text of a
  // block, see fromarena.
  gcstring(const char* first, const char* second) : handle(nullptr) {
    if (gcinarena(first) || gcinarena(second)) [[unlikely]] {
      handle = fromarena(first, second, names::join, 1);
      return;
    }
    const std::size_t n1 = std::strlen(first);
    const std::size_t n2 = std::strlen(second);
    handle = newcell();
    unsigned char* t = gctext(makeblock(handle, n1 + n2 + 1, names::join));
    std::memcpy(t, first, n1);
    std::memcpy(t + n1, second, n2 + 1);
  }

  // A null text is no text: the constructions and the assignment do not take one.
  gcstring(std::nullptr_t) = delete;
  gcstring(std::nullptr_t, const char*) = delete;
  gcstring(const char*, std::nullptr_t) = delete;
  gcstring(std::nullptr_t, std::nullptr_t) = delete;
  gcstring operator=(std::nullptr_t) = delete;

  // Shares `other`'s block: one more count, nothing allocated.
  gcstring(const gcstring& other) : handle(other.handle) { raisecount(handle); }

  // Lets go of the block, gives its cell back if this was the last holder, then counts one
  // release in the heap, which may compact.
  ~gcstring() {
    unsigned char* block = handle->object;
    const int count = gcrefcount(block) - 1;
    gcsetrefcount(block, static_cast<std::int16_t>(count));
    if (count <= 0) {
      if (count < 0) pf::fatal("deallocate error", "\n");
      gccellput(handle);
    }
    gcrelease();
  }

  // Makes this string share `source`'s block and returns one more holder of it, which the
  // caller destroys like any other string. Nothing is allocated; self-assignment is harmless.
  // The new holder is counted before the old one is dropped, so assigning a string to itself or
  // to a string that shares its block never lets the count reach 0. Both new holders are
  // counted at once when the count has room for two; nearer the limit the steps are taken one
  // at a time, so a fatal error finds the same counts it would have found.
  gcstring operator=(const gcstring& source) {
    gchandle* const cell = source.handle;
    const std::int16_t count = gcrefcount(cell->object);
    if (count >= INT16_MAX - 1) [[unlikely]] {
      raisecount(cell);
      lowercount(handle);
      handle = cell;
      return gcstring(*this);
    }
    gcsetrefcount(cell->object, static_cast<std::int16_t>(count + 2));
    lowercount(handle);
    handle = cell;
    return gcstring(cell, adopting{});
  }

  // Makes this string hold a new block with a copy of `text`, which must not be null, and
  // returns one more holder of it. Strings that shared the old block keep it. `text` may be the
  // text of a block, this string's own among them, see fromarena.
  gcstring operator=(const char* text) {
    if (gcinarena(text)) [[unlikely]] {
      lowercount(handle);
      handle = fromarena(text, "", names::assign, 2);
      return gcstring(handle, adopting{});
    }
    return assignoutside(text);
  }

  // A new string: `left`'s text followed by `right`'s. Both operands are left as they were.
  // The result holds a block with a count of 1 and the concatenation counts one release, as a
  // local copied out and then destroyed would: the copy and the destruction leave the count as
  // it was, so only the release is made, at the same moment.
  friend gcstring operator+(const gcstring& left, const gcstring& right) {
    return gcstring(left, right, joining{});
  }

  // Reads one line: skips whitespace, takes at most 254 characters up to a newline, skips
  // whitespace again, and assigns what it took (the empty text at the end of the input). The
  // bytes consumed and the state bits set are exactly those of `in >> std::ws`,
  // `in.get(buffer, 255, '\n')` and `in >> std::ws`, on any input stream; a NUL read ends the
  // text there. What gcount() gives afterwards is unspecified: a line read from a text file's
  // block in memory leaves it as it was.
  friend std::istream& operator>>(std::istream& in, gcstring& target);

  // Writes the text as any NUL-terminated text is written: width, fill and adjustment apply.
  friend std::ostream& operator<<(std::ostream& out, const gcstring& s) {
    const unsigned char* block = s.handle->object;
    return pf::inserttext(out, reinterpret_cast<const char*>(gctext(block)), length(block));
  }

  // Writes the text and a newline, as `out << s << '\n'` does, in one step when the stream is
  // the program's own plain standard output and both fit in its buffer.
  friend std::ostream& writeline(std::ostream& out, const gcstring& s) {
    const unsigned char* block = s.handle->object;
    return pf::insertline(out, reinterpret_cast<const char*>(gctext(block)), length(block));
  }

  // The byte at `index`, read as a signed character and widened with its sign (-128 to 127).
  // The terminator and every index past it give 0; that is no error. The index is bounded by
  // the text's length, which the block's size gives in constant time.
  [[nodiscard]] std::int16_t operator[](std::uint16_t index) const;

  // Three-way comparison of this text with `other`'s. The texts are walked byte by byte, each
  // byte read as an unsigned value from 0 to 255 and each terminator taking part as 0; the
  // result is 0 when no byte differs, otherwise this text's byte minus the other's at the first
  // difference, from -255 to 255. A proper prefix orders first. No case folding, no locale.
  [[nodiscard]] std::int16_t compare(const gcstring& other) const;

  // The same with a NUL-terminated text, which must not be null. It may be the text of a block:
  // nothing here can move one.
  [[nodiscard]] std::int16_t compare(const char* other) const;
  std::int16_t compare(std::nullptr_t) const = delete;

  // Ordering and equality by compare(), with a string or a text on either side. A text is
  // compared where it is, never made into a string first.
  friend bool operator==(const gcstring& left, const gcstring& right) {
    return left.compare(right) == 0;
  }
  friend bool operator==(const gcstring& left, const char* right) {
    return left.compare(right) == 0;
  }
  friend std::strong_ordering operator<=>(const gcstring& left, const gcstring& right) {
    return left.compare(right) <=> 0;
  }
  friend std::strong_ordering operator<=>(const gcstring& left, const char* right) {
    return left.compare(right) <=> 0;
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
  };

  // The operands' texts live in blocks that the allocation may move, so they are taken through
  // their cells only after it. Ends with the release that operator+ counts.
  struct joining {};
  gcstring(const gcstring& left, const gcstring& right, joining) : handle(nullptr) {
    const std::size_t n1 = length(left.handle->object);
    const std::size_t n2 = length(right.handle->object);
    handle = newcell();
    unsigned char* t = gctext(makeblock(handle, n1 + n2 + 1, names::join));
    std::memcpy(t, gctext(left.handle->object), n1);
    std::memcpy(t + n1, gctext(right.handle->object), n2 + 1);
    gcrelease();
  }

  // operator>> by the library's own reads, into a buffer.
  static std::istream& extractbuffered(std::istream& in, gcstring& target);

  // operator= for a text known not to lie in the arena.
  gcstring assignoutside(const char* text) {
    const std::size_t n = std::strlen(text);
    unsigned char* block = assignblock(text, n);
    gcsetrefcount(block, 2);  // this string and the one returned; a new block starts from 1
    return gcstring(handle, adopting{});
  }

  // What the extraction does: operator= for the `n` bytes at `text`, which hold no NUL and do
  // not lie in the arena, such as a line found in the input's buffer, with the string it returns
  // destroyed at once. That string would leave the count as it found it, so only its release is
  // made. The bytes are copied once, straight into the new block, and given their NUL there.
  void assignline(const char* text, std::size_t n) {
    assignblock(text, n);
    gcrelease();
  }

  // Lets go of this string's block, then makes it hold a new one with the `n` bytes at `text`
  // and a NUL, with a count of 1; returns the block's address, valid until the next allocation
  // or release.
  unsigned char* assignblock(const char* text, std::size_t n) {
    lowercount(handle);
    gchandle* const cell = newcell();
    handle = cell;
    unsigned char* block = makeblock(cell, n + 1, names::assign);
    unsigned char* t = gctext(block);
    std::memcpy(t, text, n);
    t[n] = '\0';
    return block;
  }

  // A new cell and block for `first` followed by `second`, either of which lies in the arena,
  // with `holders` as the block's count. The allocation may move those bytes, or remove them
  // with a dead block, the block of an assignment's own target among them; so they are copied
  // out first, into storage from the general-purpose heap that is given back at the end. That
  // request comes before the cell's, and its refusal is the same out-of-heap error. A text in
  // the arena is counted only up to the arena's end. Texts from elsewhere never come here, and
  // every heap call of theirs is as it would be without this path.
  static gchandle* fromarena(const char* first, const char* second, const char* operation,
                             std::int16_t holders);

  // Takes over a holder already counted in the block's header.
  struct adopting {};
  gcstring(gchandle* cell, adopting) : handle(cell) {}

  // The length of the text of a block the class made, read from its size. Such a text never
  // holds a NUL before its terminator, and its block is the header, the text, the NUL and at
  // most one spare byte, so the NUL is the block's last byte or the one before it. The spare
  // byte, when there is one, is never read: the byte before it is the NUL, which no text byte
  // can be. Every such block is at least 10 bytes long, so both bytes lie after the header.
  static std::size_t length(const unsigned char* block) {
    const std::size_t size = gcsize(block);
    return size - gcheadersize - 1 - (block[size - 2] == '\0' ? 1 : 0);
  }

  static gchandle* newcell() {
    gchandle* cell = gccellget();
    if (cell == nullptr) pf::fatal("Error:  Out of heap space", "\n");
    return cell;
  }

  // Makes the block of `cell` for `request` bytes and stores its address in the cell. A request
  // wider than 16 bits is passed on as the largest one, which no arena can hold, so it fails
  // after compaction like any other request that cannot fit instead of wrapping into a small
  // one. Returns the block's address, valid until the next allocation or release.
  static unsigned char* makeblock(gchandle* cell, std::size_t request, const char* operation) {
    const auto clamped = static_cast<std::uint16_t>(request < 0xFFFF ? request : 0xFFFF);
    unsigned char* block = gcalloc(clamped, cell);
    if (block == nullptr) pf::fatal("Error:  Out of gcobject space", operation);
    cell->object = block;
    return block;
  }

  // Lowers the count without checking it, and gives the cell back when it reaches 0.
  static void lowercount(gchandle* cell) {
    unsigned char* block = cell->object;
    const auto count = static_cast<std::int16_t>(gcrefcount(block) - 1);
    gcsetrefcount(block, count);
    if (count == 0) gccellput(cell);
  }

  // One more holder of the block of `cell`; fatal when its count is at the 16-bit limit.
  static void raisecount(const gchandle* cell) {
    unsigned char* block = cell->object;
    const std::int16_t count = gcrefcount(block);
    if (count == INT16_MAX) pf::fatal("Error:  More than 32767 strings share one block", "\n");
    gcsetrefcount(block, static_cast<std::int16_t>(count + 1));
  }

  gchandle* handle;
};

// Hashes the text's bytes, so strings that compare equal hash equal wherever their blocks are,
// and a gcstring can key the standard unordered containers.
template <>
struct std::hash<gcstring> {
  std::size_t operator()(const gcstring& s) const noexcept;
};
