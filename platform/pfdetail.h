// pfdetail.h - the platform layer's internals and the tests' switches. Not a contract: the
// names here may change in any release. platform.h includes it for the classes its streams are
// built on and the count its inline admit() keeps; tests reach the switches through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <locale>
#include <streambuf>
#include <string_view>

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

namespace pf {

class textfile;

// The request countdown, shared with admit() so that a counted request costs one decrement and
// one test: the request that brings `left` to 0 is refused. The requests so far are
// `mark - left`, modulo 2^64; with the switch off `left` starts from 2^64 - 1, which no run
// counts down.
namespace detail {

struct requestcount {
  std::uint64_t left = ~std::uint64_t{0};  // requests until the refused one
  std::uint64_t mark = ~std::uint64_t{0};  // requests so far plus `left`
  std::uint64_t obtained = 0;
};
extern requestcount requests;

// The stream buffer of an outstream, over storage its owner gives it.
class descriptorbuf final : public std::streambuf {
 public:
  descriptorbuf(int fd, char* space, std::size_t size);

  [[nodiscard]] int error() const { return error_; }
  [[nodiscard]] int fd() const { return fd_; }

  // The text copied into the room left, which is all sputn would do then: true when it fit.
  bool putinroom(const char* s, std::size_t n) {
    if (n > static_cast<std::size_t>(epptr() - pptr())) return false;
    std::memcpy(pptr(), s, n);
    pbump(static_cast<int>(n));
    return true;
  }

  // The same for the text and a newline after it.
  bool putlineinroom(const char* s, std::size_t n) {
    if (n >= static_cast<std::size_t>(epptr() - pptr())) return false;
    char* p = pptr();
    std::memcpy(p, s, n);
    p[n] = '\n';
    pbump(static_cast<int>(n + 1));
    return true;
  }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  int drain();
  int writeall(const char* s, std::size_t n);
  [[nodiscard]] bool waitwritable() const;

  int fd_;
  char* space_;
  std::size_t size_;
  int error_ = 0;
};

inline constexpr std::size_t textblock = std::size_t{64} * 1024;

// The stream buffer of a textfile. Each block read from the file is filtered in place:
// everything from the first 0x1A on is cut off and ends the input, and every 0x0D is removed.
// The get area then holds exactly the bytes the stream delivers.
class textbuf final : public std::streambuf {
 public:
  textbuf(textfile& owner, int fd);
  ~textbuf() override;
  textbuf(const textbuf&) = delete;
  textbuf& operator=(const textbuf&) = delete;

  [[nodiscard]] int error() const { return error_; }

  // Whether the stream reads as one in the classic locale does: a locale imbued since, or a
  // global locale other than the classic one when the stream was made, may class other bytes
  // as whitespace.
  [[nodiscard]] bool classic() const { return classic_; }

  [[nodiscard]] std::string_view pending() const {
    return {gptr(), static_cast<std::size_t>(egptr() - gptr())};
  }
  void consume(std::size_t n) { gbump(static_cast<int>(n)); }

 protected:
  void imbue(const std::locale& loc) override;
  int_type underflow() override;

 private:
  std::size_t filter(std::size_t n);

  textfile& owner_;
  int fd_;
  bool ended_ = false;
  bool classic_;
  int error_ = 0;
  char space_[textblock];
};

}  // namespace detail

// Counts one request of the general-purpose heap without obtaining anything (see platform.h);
// false when the switch refuses it. Inline, so that it costs one decrement and one test.
[[nodiscard]] inline bool admit() { return --detail::requests.left != 0; }

// ---------------------------------------------------------------------------------------------
// The tests' switches and counts.

// Makes the n-th request from now (1 = the very next) fail, once; 0 turns the switch off.
void heapfailat(std::uint64_t n);

// Requests made of the general-purpose heap since the process started, served or refused.
std::uint64_t heaprequests();

// Replaces the clock, for tests; null restores the system's. Returns the clock it replaced.
using clockfn = std::int32_t (*)();
clockfn setclock(clockfn clock);

// Makes the n-th write(2) of any outstream from now (1 = the very next) fail with EIO, once;
// 0 turns the switch off.
void writefailat(std::uint64_t n);

// Makes the n-th read(2) of any textfile from now (1 = the very next) fail with EIO, once; 0
// turns the switch off.
void readfailat(std::uint64_t n);

}  // namespace pf

#pragma GCC visibility pop
