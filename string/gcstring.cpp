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

}  // namespace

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
void gcstring::assignline(gcstring& target, const char* line) {
  // The buffer is the extraction's own, so the line never lies in the arena.
  target.assignoutside(line);
}

std::istream& operator>>(std::istream& in, gcstring& target) {
  char line[kLineBuffer];
  line[0] = '\0';
  pfreadline(in, line, kLineBuffer - 1, '\n');
  gcstring::assignline(target, line);
  return in;
}

namespace {

// The length of a text, counted no further than the arena's end when it lies in the arena.
std::size_t boundedlength(const char* text) {
  if (!gcinarena(text)) return std::strlen(text);
  const gcspace& space = gcstate();
  const auto offset =
      static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(text) - space.base);
  return strnlen(text, space.capacity - offset);
}

// Storage from the general-purpose heap, given back when it goes out of scope: also when a
// fatal handler throws from the allocation that follows it.
class scratch {
 public:
  explicit scratch(std::size_t bytes) : bytes_(bytes), data_(static_cast<char*>(pfalloc(bytes))) {
    if (data_ == nullptr) pffatal("Error:  Out of heap space", "\n");
  }
  ~scratch() { pffree(data_, bytes_); }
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
  const std::size_t n1 = boundedlength(first);
  const std::size_t n2 = boundedlength(second);
  const scratch copy(n1 + n2 + 1);
  std::memcpy(copy.data(), first, n1);
  std::memcpy(copy.data() + n1, second, n2);
  copy.data()[n1 + n2] = '\0';
  gchandle* const cell = newcell();
  unsigned char* block = makeblock(cell, n1 + n2 + 1, operation);
  gcsetrefcount(block, holders);
  std::memcpy(gctext(block), copy.data(), n1 + n2 + 1);
  return cell;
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
