// gcstring.cpp - making a string from text that lies in the arena, the ends of exhaustion,
// character access and the hash.
#include "gcstring.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform.h"

// Handles the making and assignment paths that cannot copy straight into a new block: texts in the
// arena, texts inside a large block, and assignments that must survive a refusal. An arena text
// goes through fromarena to joinarena, which copies every piece into scratch storage before make,
// whose allocation may move or remove the source. The assigning functions differ mainly in when
// they lower the old count relative to that copy and to make. A refused make ends in outofheap or
// outofspace, which stop the process or throw gcspaceerror by the thread's policy. Character
// access and the hash only read.
std::size_t gcstring::boundedlength(const char* text) { return strnlen(text, gcbytesleft(text)); }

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
  // A copy would give the same storage back twice.
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  char* data() const { return data_; }

 private:
  // Kept because pf::free is told the size as well as the address.
  std::size_t bytes_;
  char* data_;
};

}  // namespace

[[gnu::cold]] gchandle* gcstring::fromarena(const char* first, const char* second,
                                            const char* operation) {
  // Each text is measured its own way, since only one of them need lie in the arena: the const
  // char* constructor passes "" as the second.
  const piece pieces[] = {
      {nullptr, first, gcinarena(first) ? boundedlength(first) : std::strlen(first)},
      {nullptr, second, gcinarena(second) ? boundedlength(second) : std::strlen(second)}};
  return joinarena(pieces, 2, pieces[0].n + pieces[1].n, operation);
}

[[gnu::cold]] gchandle* gcstring::fromarena(const char* text, std::size_t n,
                                            const char* operation) {
  const std::size_t room = gcbytesleft(text);
  if (n > room) n = room;
  const piece whole{nullptr, text, n};
  return joinarena(&whole, 1, n, operation);
}

[[gnu::cold]] gcstring& gcstring::assignarena(const char* text, std::size_t n,
                                              const char* operation) {
  onthisthread(handle, use::assignedto);
  if (throwing()) {
    // A refusal throws here, while the handle and its count are still untouched.
    gchandle* const cell = fromarena(text, n, operation);
    lowercount(handle);
    handle = cell;
  } else {
    // The text may lie in the block let go of here; that is harmless because fromarena copies it
    // out before it allocates.
    lowercount(handle);
    handle = fromarena(text, n, operation);
  }
  gcrelease();
  return *this;
}

[[gnu::cold]] gchandle* gcstring::joinarena(const piece* pieces, std::size_t count,
                                            std::size_t total, const char* operation) {
  // Declared before make, so its destructor also runs when make throws. The extra byte keeps the
  // request above zero for an empty text; copytext writes the NUL later, into the block.
  const scratch copy(total + 1);
  if (copy.data() == nullptr) outofheap(operation, total + 1);
  char* to = copy.data();
  for (std::size_t i = 0; i < count; ++i) {
    const piece& p = pieces[i];
    // Nothing has been allocated in the arena yet, so the cell still leads to the text as it was
    // measured.
    const char* from =
        p.cell != nullptr ? reinterpret_cast<const char*>(gctext(p.cell->object)) : p.bytes;
    std::memcpy(to, from, p.n);
    to += p.n;
  }
  const gcmade made = make(total + 1, operation);
  copytext(made.block, copy.data(), total);
  return made.cell;
}

[[gnu::cold]] unsigned char* gcstring::assignoverlarge(const char* text, std::size_t n,
                                                       const char* operation) {
  const auto from = reinterpret_cast<std::uintptr_t>(text);
  const auto own = reinterpret_cast<std::uintptr_t>(c_str());
  // One unsigned comparison tests both ends: with the text at 1000 and size 50, address 1010 gives
  // 10 and is inside, while 990 wraps to a huge value and is not.
  const bool inside = from - own <= size();
  // With a second holder the count stays at 1 or more after lowering, so the source outlives the
  // allocation and one direct copy is enough.
  if (!inside || gcrefcount(handle->object) > 1) {
    lowercount(handle);
    const gcmade made = make(n + 1, operation);
    handle = made.cell;
    copytext(made.block, text, n);
    return made.block;
  }
  const scratch copy(n + 1);
  if (copy.data() == nullptr) outofheap(operation, n + 1);
  // Must come before lowercount: this string is the last holder, and the allocation may give the
  // large block back.
  std::memcpy(copy.data(), text, n);
  lowercount(handle);
  const gcmade made = make(n + 1, operation);
  handle = made.cell;
  copytext(made.block, copy.data(), n);
  return made.block;
}

// The old block stays counted until the copy is done, so a text inside this string's own large
// block is still readable after make.
unsigned char* gcstring::keepingassign(const char* text, std::size_t n, const char* operation) {
  const gcmade made = make(n + 1, operation);
  copytext(made.block, text, n);
  lowercount(handle);
  handle = made.cell;
  return made.block;
}

// ---------------------------------------------------------------------------------------------
// Exhaustion.

gcexhaustion gcsetexhaustion(gcexhaustion policy) {
  const gcexhaustion before = gcstringdetail::exhaustion;
  gcstringdetail::exhaustion = policy;
  return before;
}

// The operation's name is kept as a pointer, so it must outlive the exception; the class passes
// literals. The message is cut to fit its buffer. A refused substr of 10 bytes reads "Out of
// gcobject space in substr: a request of 11 bytes", then the usage.
gcspaceerror::gcspaceerror(store kind, const char* operation, std::size_t request) noexcept
    : which_(kind), operation_(operation), request_(request), capacity_(0), used_(0), message_{} {
  const gcheapusage usage = gcusage();
  capacity_ = usage.capacity;
  used_ = usage.used;
  if (kind == store::arena) {
    std::snprintf(message_, sizeof message_,
                  "Out of gcobject space in %s: a request of %zu bytes, %llu of %llu bytes in use",
                  operation, request, static_cast<unsigned long long>(used_),
                  static_cast<unsigned long long>(capacity_));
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
  // No string holds this cell yet, as a handle is set only after make returns, so it would be lost
  // if it were not given back before the throw.
  gccellput(cell);
  throw gcspaceerror(gcspaceerror::store::arena, operation + 1, request);
}

void gcstring::refused(gchandle* cell, std::size_t request, const char* operation) {
  // Without a cell the general-purpose heap was the store that refused, so the error reports a
  // cell's size and not the text's request.
  if (cell == nullptr) outofheap(operation, sizeof(gchandle));
  outofspace(cell, request, operation);
}

void gcstring::overreleased(gchandle* cell) {
  (void)gclower(cell);
  pf::fatal("deallocate error", "\n");
}

void gcstring::toomanyholders() {
  pf::fatal("Error:  More than 32767 strings share one block", "\n");
}

// Returns normally when the cell is the moved-from one or the calling thread's own; callers rely
// on that and call it for every checked use in debug mode.
void gcstring::wrongthread(const gchandle* cell, use what) {
  if (cell == movedcell() || gcowncell(cell)) return;
  const char* const message =
      what == use::destroyed
          ? "Error:  gcstring destroyed on a thread whose heap it does not belong to"
      : what == use::assignedto
          ? "Error:  gcstring assigned to on a thread whose heap it does not belong to"
          : "Error:  gcstring assigned from on a thread whose heap it does not belong to";
  pf::fatal(message, "\n");
}

void gcstring::outofrange(const char* operation, std::size_t index, std::size_t size) {
  throw std::out_of_range(std::string(operation) + ": position " + std::to_string(index) +
                          " is past the text's length " + std::to_string(size));
}

std::int16_t gcstring::operator[](std::uint16_t index) const {
  const unsigned char* block = handle->object;
  // An index equal to the length passes and reads the terminator, which is 0 as well.
  if (index > textlength(block)) return 0;
  // The cast fixes the sign whatever plain char is on the platform: byte 0xE9 gives -23.
  return static_cast<signed char>(gctext(block)[index]);
}

// Has to remain the string_view hash: gcstringhash hashes const char* and std::string keys that
// way, and a lookup by such a key would miss if the two differed.
std::size_t std::hash<gcstring>::operator()(const gcstring& s) const noexcept {
  const unsigned char* block = s.handle->object;
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(gctext(block)), gcstring::textlength(block)));
}
