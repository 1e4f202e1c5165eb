// gcstring.cpp - handle cells, reference counts and the operations that make blocks.
#include "string/gcstring.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "heap/gcheap.h"

namespace {

constexpr const char* kDefaultName = " gcstring()";
constexpr const char* kTextName = " gcstring(const char *)";
constexpr const char* kJoinName = " gcstring(const char*,const char*)";
constexpr const char* kAssignName = " operator=gcstring&";
constexpr std::size_t kLineBuffer = 256;

// A text address valid until the next allocation or release.
unsigned char* text(const gchandle* cell) { return gctext(cell->object); }

std::size_t length(const gchandle* cell) {
  return std::strlen(reinterpret_cast<const char*>(text(cell)));
}

// The three-way result of two texts, bytes read unsigned, terminators included.
std::int16_t comparetexts(const unsigned char* left, const unsigned char* right) {
  while (*left == *right && *left != '\0') {
    ++left;
    ++right;
  }
  return static_cast<std::int16_t>(*left - *right);
}

[[gnu::always_inline]] inline gchandle* newcell() {
  gchandle* cell = pfcellget();
  if (cell == nullptr) pffatal("Error:  Out of heap space", "\n");
  return cell;
}

// Makes the block of `cell` for `request` bytes and stores its address in the cell. A request
// wider than 16 bits is passed on as the largest one, which no arena can hold, so it fails
// after compaction like any other request that cannot fit instead of wrapping into a small one.
[[gnu::always_inline]] inline void makeblock(gchandle* cell, std::size_t request,
                                             const char* operation) {
  const auto clamped = static_cast<std::uint16_t>(std::min<std::size_t>(request, 0xFFFF));
  unsigned char* block = gcalloc(clamped, cell);
  if (block == nullptr) pffatal("Error:  Out of gcobject space", operation);
  cell->object = block;
}

// Lowers the count without checking it, and gives the cell back when it reaches 0.
void lowercount(gchandle* cell) {
  const auto count = static_cast<std::int16_t>(gcrefcount(cell->object) - 1);
  gcsetrefcount(cell->object, count);
  if (count == 0) pfcellput(cell);
}

}  // namespace

gcstring::gcstring() : handle(newcell()) {
  makeblock(handle, 1, kDefaultName);
  *text(handle) = '\0';
}

gcstring::gcstring(const char* s, std::size_t n, counted) : handle(nullptr) {
  handle = newcell();
  makeblock(handle, n + 1, kTextName);
  std::memcpy(text(handle), s, n + 1);
}

gcstring::gcstring(const char* first, const char* second) : handle(nullptr) {
  const std::size_t n1 = std::strlen(first);
  const std::size_t n2 = std::strlen(second);
  handle = newcell();
  makeblock(handle, n1 + n2 + 1, kJoinName);
  std::memcpy(text(handle), first, n1);
  std::memcpy(text(handle) + n1, second, n2 + 1);
}

// The operands' texts live in blocks that the allocation may move, so they are taken through
// their cells only after it.
gcstring::gcstring(const gcstring& left, const gcstring& right, joining) : handle(nullptr) {
  const std::size_t n1 = length(left.handle);
  const std::size_t n2 = length(right.handle);
  handle = newcell();
  makeblock(handle, n1 + n2 + 1, kJoinName);
  std::memcpy(text(handle), text(left.handle), n1);
  std::memcpy(text(handle) + n1, text(right.handle), n2 + 1);
}

// The new holder is counted before the old one is dropped, so assigning a string to itself or
// to a string that shares its block never lets the count reach 0.
gcstring gcstring::operator=(const gcstring& source) {
  raisecount(source.handle);
  lowercount(handle);
  handle = source.handle;
  return gcstring(*this);
}

gcstring gcstring::operator=(const char* s) {
  lowercount(handle);
  const std::size_t n = std::strlen(s);
  handle = newcell();
  makeblock(handle, n + 1, kAssignName);
  std::memcpy(text(handle), s, n + 1);
  return gcstring(*this);
}

// The local is copied out and then destroyed, so the result holds a block with a count of 1
// and the concatenation counts one release.
gcstring operator+(const gcstring& left, const gcstring& right) {
  const gcstring local(left, right, gcstring::joining{});
  return gcstring(local);
}

std::istream& operator>>(std::istream& in, gcstring& target) {
  char line[kLineBuffer];
  line[0] = '\0';
  pfreadline(in, line, kLineBuffer - 1, '\n');
  target = line;
  return in;
}

std::ostream& operator<<(std::ostream& out, const gcstring& s) {
  return pfwrite(out, reinterpret_cast<const char*>(text(s.handle)));
}

std::int16_t gcstring::operator[](std::uint16_t index) const {
  const unsigned char* t = text(handle);
  if (index > std::strlen(reinterpret_cast<const char*>(t))) return 0;
  return static_cast<signed char>(t[index]);
}

std::int16_t gcstring::compare(const gcstring& other) const {
  return comparetexts(text(handle), text(other.handle));
}

std::int16_t gcstring::compare(const char* s) const {
  return comparetexts(text(handle), reinterpret_cast<const unsigned char*>(s));
}

std::size_t std::hash<gcstring>::operator()(const gcstring& s) const noexcept {
  const char* t = reinterpret_cast<const char*>(text(s.cell()));
  return std::hash<std::string_view>{}(std::string_view(t));
}
