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

namespace {

// The blocks of the arena or segment at `base`, `used` bytes tiled, as gcwalk lists them.
void walkarena(std::vector<gcblockinfo>& blocks, const unsigned char* base, std::uint32_t used,
               std::uint32_t segment, std::size_t textbytes) {
  std::uint32_t offset = 0;
  // A size below 8 would never advance; the walk stops there, as it does at a block that runs
  // past `used`, rather than read outside the arena.
  while (offset + gcheadersize <= used) {
    const unsigned char* block = base + offset;
    const std::uint16_t size = gcsize(block);
    if (size < gcheadersize || size > used - offset) break;
    blocks.push_back({static_cast<std::uint16_t>(offset), size, gcrefcount(block),
                      escape(gctext(block), block + size, textbytes), segment});
    offset += size;
  }
}

}  // namespace

std::vector<gcblockinfo> gcwalk(std::size_t textbytes) {
  const gcdetail::heaprecord& heap = gcdetail::heap();
  std::vector<gcblockinfo> blocks;
  if (heap.nslots == 0) {
    walkarena(blocks, heap.space.base, heap.space.used, 0, textbytes);
    return blocks;
  }
  for (std::uint32_t slot = 0; slot < heap.fresh; ++slot) {
    const gcdetail::segment& s = heap.slots[slot];
    if (!s.held) continue;
    walkarena(blocks, heap.rangebase + std::uint64_t{slot} * gcdetail::segmentslot,
              slot == heap.current ? heap.space.used : s.used, slot, textbytes);
  }
  for (const gcdetail::largeblock* list : {heap.large, heap.dying}) {
    for (; list != nullptr; list = list->next) {
      const auto* block = reinterpret_cast<const unsigned char*>(list) + gcdetail::largeprefix;
      blocks.push_back({0, list->bytes, gcrefcount(block),
                        escape(gctext(block), gctext(block) + list->length + 1, textbytes),
                        gclargesegment});
    }
  }
  return blocks;
}

void gcdump(std::ostream& out, std::size_t textbytes) {
  char line[80];
  const bool segmented = gcdetail::heap().nslots != 0;
  out << (segmented ? "segment " : "") << "offset   size  count  state  text\n";
  for (const gcblockinfo& b : gcwalk(textbytes)) {
    if (segmented) {
      if (b.segment == gclargesegment) {
        out << "  large ";
      } else {
        std::snprintf(line, sizeof line, "%7u ", static_cast<unsigned>(b.segment));
        out << line;
      }
    }
    std::snprintf(line, sizeof line, "%6u %6llu %6d  %-5s  ", unsigned{b.offset},
                  static_cast<unsigned long long>(b.size), int{b.refcount},
                  b.refcount != 0 ? "live" : "dead");
    out << line << '"' << b.text << "\"\n";
  }
}
