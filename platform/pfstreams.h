// pfstreams.h - the platform layer's streams: output to a file descriptor, the standard
// streams, the driver's fast insertions and the text-mode input file.
//
//   output          pf::outstream over a file descriptor, pf::out and pf::err with the buffering
//                   and tie of a console program, pf::writeerror and pf::descriptor, which tell
//                   what an ostream is, and pf::inserttext / pf::insertline, insertion with the
//                   length already counted and a copy straight into out()'s buffer when it can;
//   text-mode file  the buffer and the inline members of pf::textfile, which platform.h
//                   declares, and pf::sameregularfile, which tells whether a descriptor is open
//                   on the regular file a name names.
//
// The classes they are built on, detail::descriptorbuf and detail::textbuf, are here because
// the streams hold them and the fast paths are inline; they are no contract. The write- and
// read-failure switches that drive every error path are in pfswitch.h. All of it is in
// streams.cpp; out() and err() are kept in the layer's record (pfrecord.h).
#pragma once

#include <cstddef>
#include <cstring>
#include <istream>
#include <locale>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <typeinfo>

#include "platform.h"  // IWYU pragma: export

// Visible outside a shared build of the library, which is compiled hidden (gcstring_library).
#pragma GCC visibility push(default)

namespace pf {

namespace detail {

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

// ---------------------------------------------------------------------------------------------
// Output.
//
// An outstream writes a file descriptor through a buffer. A write interrupted by a signal is made
// again, and one that a non-blocking descriptor refuses for now (EAGAIN) waits until it can go on:
// neither loses a byte. A failed write keeps its errno, drops what was buffered and makes the
// stream bad; later writes are not attempted. The descriptor is not closed.
class outstream : public std::ostream {
 public:
  // Writes `fd` through the `size` bytes at `space`, which outlive the stream; none when `size`
  // is 0.
  outstream(int fd, char* space, std::size_t size);
  ~outstream() override = default;
  outstream(const outstream&) = delete;
  outstream& operator=(const outstream&) = delete;

  // The errno of the first write that failed, or 0.
  [[nodiscard]] int error() const { return buf_.error(); }

  // The descriptor it writes.
  [[nodiscard]] int fd() const { return buf_.fd(); }

 private:
  detail::descriptorbuf buf_;
};

// out() writes to descriptor 1 through a 64 KiB buffer; when the descriptor is a terminal it is
// flushed after every insertion. err() writes to descriptor 2, unbuffered, is flushed after
// every insertion and is tied to out(), so whatever it writes follows all text out() took
// before. Both are made on first use, never destroyed, and flushed at exit.
outstream& out();
outstream& err();

// Why `stream` went bad: the errno of its first failed write when it is an outstream that has
// one; otherwise EIO when the stream is bad, and 0 when it is not.
[[nodiscard]] int writeerror(const std::ostream& stream);

// The descriptor an outstream writes, or -1 for any other stream.
[[nodiscard]] int descriptor(const std::ostream& stream);

// `out << std::string_view(text, length)`, the same in every respect, with the length already
// counted. When `out` is out() in its usual state (good, no field width, no tie, no unitbuf)
// and its buffer has room, the bytes are copied in and nothing else is done.
std::ostream& inserttext(std::ostream& out, const char* text, std::size_t length);

// inserttext of the text and then of a newline, the same in every respect. When out() is in its
// usual state and has room for both, they are copied in one step.
std::ostream& insertline(std::ostream& out, const char* text, std::size_t length);

// ---------------------------------------------------------------------------------------------
// The text-mode file's inline members, for the readers that work on its buffer (see platform.h).

template <class Char>
inline basic_textfile<Char>* basic_textfile<Char>::plain(std::basic_istream<Char>& in) {
  if (in.rdstate() != std::ios_base::goodbit || in.tie() != nullptr ||
      in.exceptions() != std::ios_base::goodbit || typeid(in) != typeid(basic_textfile))
    return nullptr;
  auto* file = static_cast<basic_textfile*>(&in);
  return file->rdbuf() == file->buf_ && file->buf_->classic() ? file : nullptr;
}

template <class Char>
inline std::string_view basic_textfile<Char>::pending() const {
  return buf_->pending();
}

template <class Char>
inline void basic_textfile<Char>::consume(std::size_t n) {
  buf_->consume(n);
}

// Whether the descriptor `fd` is open on a regular file and `name`, followed through symbolic
// links as an open follows them, names that same file: the same device and inode. False when
// either is something else (a terminal, a pipe, a device such as /dev/null, a directory), when
// `fd` is not open, or when `name` cannot be looked up; nothing is opened, read or written.
[[nodiscard]] bool sameregularfile(int fd, const char* name);

}  // namespace pf

#pragma GCC visibility pop
