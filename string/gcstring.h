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
// Invariants, true between any two operations:
//   1. Every gcstring holds one cell, and the cell holds the address of a live block.
//   2. A block's count equals the number of gcstring values that hold its cell.
//   3. No operation writes into the text of a block that already exists.
//
// Failures are never returned. Each ends the process through pffatal with status 1:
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

#include <istream>
#include <ostream>

#include "platform/platform.h"

class gcstring {
 public:
  // The empty text: one block made with a request of 1.
  gcstring();

  // A copy of `text`, which must not be the text of a block (it is read after the allocation).
  gcstring(const char* text);  // NOLINT(google-explicit-constructor): a text converts, as usual

  // `first` followed by `second`; neither may be the text of a block.
  gcstring(const char* first, const char* second);

  // Shares `other`'s block: one more count, nothing allocated.
  gcstring(const gcstring& other);

  // Lets go of the block, gives its cell back if this was the last holder, then counts one
  // release in the heap, which may compact.
  ~gcstring();

  // Makes this string share `source`'s block and returns one more holder of it, which the
  // caller destroys like any other string. Nothing is allocated; self-assignment is harmless.
  gcstring operator=(const gcstring& source);

  // Makes this string hold a new block with a copy of `text` and returns one more holder of it.
  // Strings that shared the old block keep it. `text` must not be the text of a block.
  gcstring operator=(const char* text);

  // A new string: `left`'s text followed by `right`'s. Both operands are left as they were.
  friend gcstring operator+(const gcstring& left, const gcstring& right);

  // Reads one line: skips whitespace, takes at most 254 characters up to a newline, skips
  // whitespace again, and assigns what it took (the empty text at the end of the input).
  friend std::istream& operator>>(std::istream& in, gcstring& target);

  // Writes the text as any NUL-terminated text is written: width, fill and adjustment apply.
  friend std::ostream& operator<<(std::ostream& out, const gcstring& s);

  // The cell this string holds, for tests and tools that look at the heap.
  const gchandle* cell() const { return handle; }

 private:
  struct joining {};
  gcstring(const gcstring& left, const gcstring& right, joining);

  gchandle* handle;
};
