// floor_linepair.cpp - the line-pair job done with no heap and no strings at all, as a measure of
// what the job itself costs: the input mapped, each line found by one scan of 16 bytes at a time
// that looks for the newline and, in the same compares, for the carriage return, 0x1A and NUL
// that the text-mode rules and the line rule treat apart, and each pair's joined text written
// straight into the 64 KiB output buffer, which is written with one write each time it fills.
// A line that holds one of those three bytes is read byte by byte into a buffer of its own. An
// input that is not a regular file with a size, or that cannot be mapped, is read whole instead,
// as the std::string peers read theirs: the benchmark's input never is.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "peerlines.h"

namespace {

constexpr std::size_t mostinline = 254;  // the line rule's longest text
constexpr char endoftext = 0x1A;         // the text-mode rules end the input at the first one

// The offset in [0, room) of the first newline, carriage return, 0x1A or NUL at `p`, or `room`.
std::size_t firstspecial(const char* p, std::size_t room) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i newline = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i eot = _mm_set1_epi8(endoftext);
  const __m128i nul = _mm_setzero_si128();
  for (; i + 16 <= room; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, newline), _mm_cmpeq_epi8(x, cr)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, eot), _mm_cmpeq_epi8(x, nul)));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < room; ++i) {
    const char c = p[i];
    if (c == '\n' || c == '\r' || c == endoftext || c == '\0') return i;
  }
  return room;
}

// The file mapped, read by the line rule as `peer::lines` reads the loaded text, with the
// text-mode rules applied as the bytes are met.
class mapped {
 public:
  explicit mapped(const char* name) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) {
      bytes_ = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, bytes_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        map_ = static_cast<const char*>(map);
        ::madvise(map, bytes_, MADV_SEQUENTIAL);
        p_ = map_;
        end_ = map_ + bytes_;
      } else {
        bytes_ = 0;
      }
    }
    ::close(fd);
    if (map_ != nullptr) {
      error_ = 0;
      return;
    }
    // Not a regular file of known size (a pipe, a device, a file of /proc, a directory, which
    // loadtext refuses), or not mapped: read to its end.
    error_ = peer::loadtext(name, loaded_);
    if (!loaded_.empty()) {
      p_ = loaded_.data();
      end_ = p_ + loaded_.size();
    }
  }
  ~mapped() {
    if (map_ != nullptr) ::munmap(const_cast<char*>(map_), bytes_);
  }
  mapped(const mapped&) = delete;
  mapped& operator=(const mapped&) = delete;

  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] bool ended() const { return ended_; }

  std::string_view next() {
    skip();
    const std::size_t room = static_cast<std::size_t>(end_ - p_);
    const std::size_t looked = room < mostinline ? room : mostinline;
    const std::size_t at = firstspecial(p_, looked);
    if (at < looked && p_[at] != '\n') [[unlikely]]
      return slowline();
    const char* const start = p_;
    p_ += at;
    skip();
    return {start, at};
  }

 private:
  // Whitespace is skipped, a carriage return with it; a 0x1A met ends the input.
  void skip() {
    while (p_ < end_ && peer::iswhite(*p_)) ++p_;
    if (p_ < end_ && *p_ == endoftext) p_ = end_;
    if (p_ == end_) ended_ = true;
  }

  // A line with a carriage return, 0x1A or NUL in it: carriage returns dropped, the input ended
  // at a 0x1A, at most 254 characters taken up to a newline, and the text ended at a NUL.
  std::string_view slowline() {
    std::size_t taken = 0;
    std::size_t text = 0;
    bool nul = false;
    while (p_ < end_ && taken < mostinline) {
      const char c = *p_;
      if (c == '\n') break;
      if (c == endoftext) {
        p_ = end_;
        break;
      }
      ++p_;
      if (c == '\r') continue;
      nul = nul || c == '\0';
      if (!nul) line_[text++] = c;
      ++taken;
    }
    skip();
    return {line_, text};
  }

  const char* map_ = nullptr;
  std::size_t bytes_ = 0;
  std::vector<char> loaded_;
  // An input with no bytes is read from here, so that no line's text is a null pointer.
  const char* p_ = "";
  const char* end_ = p_;
  bool ended_ = false;
  int error_ = -1;
  char line_[mostinline];
};

}  // namespace

int main(int argc, char** argv) {
  return peer::drive<mapped>(argc, argv, [](mapped& in, peer::output& out) {
    const std::string_view first = in.next();
    // The first line's text may lie in the reader's own buffer, which the second line's reading
    // may fill again: it is written out before the second is read.
    char* to = out.room(2 * mostinline + 5);
    std::memcpy(to, first.data(), first.size());
    to += first.size();
    *to++ = ' ';
    const std::string_view second = in.next();
    std::memcpy(to, second.data(), second.size());
    to += second.size();
    std::memcpy(to, "EOS\n", 4);
    to += 4;
    out.advance(first.size() + second.size() + 5);
  });
}
