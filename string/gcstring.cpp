// gcstring.cpp - line extraction, character access, comparison and the hash.
#include "string/gcstring.h"

#include <cstdint>
#include <cstring>
#include <string_view>

#include "heap/gcheap.h"

namespace {

constexpr std::size_t kLineBuffer = 256;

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

// The assignment of the line read, kept apart from the buffer. Where GCC sees the 256-byte
// buffer it bounds the text's length and expands the copy inside operator= as a string
// instruction, which is slower than the library's copy at the lengths of a line; apart from it,
// the length is unknown and the copy is the library's. noipa also keeps the bound from reaching
// the function through interprocedural analysis.
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::noipa]]
#else
[[gnu::noinline]]
#endif
void assignline(gcstring& target, const char* line) {
  target = line;
}

}  // namespace

std::istream& operator>>(std::istream& in, gcstring& target) {
  char line[kLineBuffer];
  line[0] = '\0';
  pfreadline(in, line, kLineBuffer - 1, '\n');
  assignline(target, line);
  return in;
}

std::int16_t gcstring::operator[](std::uint16_t index) const {
  const unsigned char* t = text(handle);
  if (index > std::strlen(reinterpret_cast<const char*>(t))) return 0;
  return static_cast<signed char>(t[index]);
}

std::int16_t gcstring::compare(const gcstring& other) const {
  return comparetexts(text(handle), text(other.handle));
}

std::int16_t gcstring::compare(const char* other) const {
  return comparetexts(text(handle), reinterpret_cast<const unsigned char*>(other));
}

std::size_t std::hash<gcstring>::operator()(const gcstring& s) const noexcept {
  const char* t = reinterpret_cast<const char*>(text(s.cell()));
  return std::hash<std::string_view>{}(std::string_view(t));
}
