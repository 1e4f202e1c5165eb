// gcwalk.cpp - the arena as it stands, block by block, for tools and for a user tuning the heap.
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "gcheap.h"

namespace {

// At most `limit` bytes of the text at `text`, which may run to `end`, up to its NUL, escaped so
// that the result is printable ASCII whatever the bytes.
std::string escape(const unsigned char* text, const unsigned char* end, std::size_t limit) {
  std::string out;
  std::size_t taken = 0;
  for (; text < end && *text != '\0'; ++text, ++taken) {
    if (taken == limit) return out + "...";
    const unsigned char c = *text;
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::vector<gcblockinfo> gcwalk(std::size_t textbytes) {
  const gcspace& space = gcstate();
  std::vector<gcblockinfo> blocks;
  std::uint32_t offset = 0;
  // A size below 8 would never advance; the walk stops there, as it does at a block that runs
  // past `used`, rather than read outside the arena.
  while (offset + gcheadersize <= space.used) {
    const unsigned char* block = space.base + offset;
    const std::uint16_t size = gcsize(block);
    if (size < gcheadersize || size > space.used - offset) break;
    blocks.push_back({static_cast<std::uint16_t>(offset), size, gcrefcount(block),
                      escape(gctext(block), block + size, textbytes)});
    offset += size;
  }
  return blocks;
}

void gcdump(std::ostream& out, std::size_t textbytes) {
  char line[64];
  out << "offset   size  count  state  text\n";
  for (const gcblockinfo& b : gcwalk(textbytes)) {
    std::snprintf(line, sizeof line, "%6u %6u %6d  %-5s  ", unsigned{b.offset}, unsigned{b.size},
                  int{b.refcount}, b.refcount != 0 ? "live" : "dead");
    out << line << '"' << b.text << "\"\n";
  }
}
