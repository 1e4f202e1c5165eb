// streams.cpp - output to a descriptor, the standard streams and the text-mode input file
// (pfstreams.h), and the write- and read-failure switches (pfswitch.h).
//
// Output streams are std::ostream objects over a stream buffer of our own that writes a file
// descriptor with write(2), so that a failed write is seen (badbit, and its errno kept) instead
// of vanishing in a library buffer. The input file reads with read(2) in large blocks and
// applies the text-mode rules to each block once, so its bytes can be read in memory and never
// cost a system call, or a virtual call, per character.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <new>
#include <typeinfo>

#include "pfstreams.h"
#include "pfswitch.h"
#include "platform.h"

namespace {

constexpr std::size_t outbytes = std::size_t{64} * 1024;  // the buffer of out()

// Each write and read passes the calling thread's failure switch first: the call that
// brings its count to 0 fails with EIO.
ssize_t writeonce(int fd, const char* s, std::size_t n) {
  if (--pf::detail::local.writesleft == 0) {
    errno = EIO;
    return -1;
  }
  return ::write(fd, s, n);
}

ssize_t readonce(int fd, char* s, std::size_t n) {
  if (--pf::detail::local.readsleft == 0) {
    errno = EIO;
    return -1;
  }
  return ::read(fd, s, n);
}

}  // namespace

void pf::note(const char* message) {
  std::size_t left = std::strlen(message);
  while (left > 0) {
    const ssize_t n = ::write(2, message, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    message += n;
    left -= static_cast<std::size_t>(n);
  }
}

void pf::writefailat(std::uint64_t n) { detail::local.writesleft = n == 0 ? ~std::uint64_t{0} : n; }

void pf::readfailat(std::uint64_t n) { detail::local.readsleft = n == 0 ? ~std::uint64_t{0} : n; }

using pf::detail::descriptorbuf;

descriptorbuf::descriptorbuf(int fd, char* space, std::size_t size)
    : fd_(fd), space_(space), size_(size) {
  if (size_ > 0) setp(space_, space_ + size_);
}

descriptorbuf::int_type descriptorbuf::overflow(int_type c) {
  if (drain() != 0) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  if (size_ == 0) return writeall(&ch, 1) == 0 ? c : traits_type::eof();
  *pptr() = ch;
  pbump(1);
  return c;
}

// An empty text takes nothing: an unbuffered stream has no put area, and a copy of no bytes into
// its null address is still a copy to a null pointer, which memcpy does not allow.
std::streamsize descriptorbuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  if (putinroom(s, static_cast<std::size_t>(n))) return n;
  if (drain() != 0) return 0;
  if (static_cast<std::size_t>(n) >= size_)
    return writeall(s, static_cast<std::size_t>(n)) == 0 ? n : 0;
  putinroom(s, static_cast<std::size_t>(n));
  return n;
}

int descriptorbuf::sync() { return drain(); }

int descriptorbuf::drain() {
  const auto n = static_cast<std::size_t>(pptr() - pbase());
  if (n == 0) return error_ == 0 ? 0 : -1;
  setp(space_, space_ + size_);
  return writeall(space_, n);
}

// A descriptor in non-blocking mode whose reader is slow refuses a write with EAGAIN: that is
// no error, so the write waits until the descriptor takes bytes again and goes on.
int descriptorbuf::writeall(const char* s, std::size_t n) {
  if (error_ != 0) return -1;
  while (n > 0) {
    const ssize_t w = writeonce(fd_, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitwritable()) continue;
      error_ = errno;
      return -1;
    }
    s += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Waits until the descriptor can be written, or has failed, which the next write then tells;
// false, with errno set, when it cannot wait.
bool descriptorbuf::waitwritable() const {
  pollfd ready{fd_, POLLOUT, 0};
  int n = 0;
  do {
    n = ::poll(&ready, 1, -1);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

pf::outstream::outstream(int fd, char* space, std::size_t size)
    : std::ostream(nullptr), buf_(fd, space, size) {
  rdbuf(&buf_);
}

// out() and err() together, made at once so that err() is tied to out() from the start.
namespace pf::detail {
struct standardstreams;
}

struct pf::detail::standardstreams {
  char outspace[outbytes];
  pf::outstream out{1, outspace, outbytes};
  pf::outstream err{2, nullptr, 0};

  standardstreams() {
    if (::isatty(1) != 0) out.setf(std::ios_base::unitbuf);
    err.setf(std::ios_base::unitbuf);
    err.tie(&out);
  }
};

namespace {

using pf::detail::standardstreams;

void flushstandard();

// Built on first use in static storage and never destroyed, so the streams stay usable by exit
// handlers and by destructors of other static objects, whatever their order. The pointer is a
// function's static object, so the first use of any thread makes them once, and a first use
// from another object's constructor, before this file's own static objects are made, makes them
// too; the storage is zero bytes until then, which needs no constructor either.
standardstreams& standard() {
  alignas(standardstreams) static unsigned char storage[sizeof(standardstreams)];
  static standardstreams* const made = [] {
    auto* s = ::new (storage) standardstreams();
    pf::detail::state.outbuf = static_cast<descriptorbuf*>(s->out.rdbuf());
    std::atexit(flushstandard);
    return s;
  }();
  return *made;
}

void flushstandard() {
  standard().out.flush();
  standard().err.flush();
}

}  // namespace

pf::outstream& pf::out() { return standard().out; }

pf::outstream& pf::err() { return standard().err; }

int pf::writeerror(const std::ostream& stream) {
  const auto* own = dynamic_cast<const outstream*>(&stream);
  if (own != nullptr && own->error() != 0) return own->error();
  return stream.bad() ? EIO : 0;
}

int pf::descriptor(const std::ostream& stream) {
  const auto* own = dynamic_cast<const outstream*>(&stream);
  return own != nullptr ? own->fd() : -1;
}

namespace {

// The buffer of out() when `out` is out() in its usual state, in which an insertion does no
// more than copy into the buffer while there is room; null otherwise.
descriptorbuf* plainout(const std::ostream& out) {
  descriptorbuf* const buf = pf::detail::state.outbuf;
  if (out.rdbuf() == buf && out.rdstate() == std::ios_base::goodbit && out.width() == 0 &&
      out.tie() == nullptr && (out.flags() & std::ios_base::unitbuf) == 0)
    return buf;
  return nullptr;
}

}  // namespace

std::ostream& pf::inserttext(std::ostream& out, const char* text, std::size_t length) {
  descriptorbuf* buf = plainout(out);
  if (buf != nullptr && buf->putinroom(text, length)) return out;
  return out << std::string_view(text, length);
}

std::ostream& pf::insertline(std::ostream& out, const char* text, std::size_t length) {
  descriptorbuf* buf = plainout(out);
  if (buf != nullptr && buf->putlineinroom(text, length)) return out;
  return inserttext(inserttext(out, text, length), "\n", 1);
}

using pf::detail::textbuf;

textbuf::textbuf(textfile& owner, int fd)
    : owner_(owner), fd_(fd), classic_(getloc() == std::locale::classic()) {}

textbuf::~textbuf() {
  if (fd_ >= 0) ::close(fd_);
}

void textbuf::imbue(const std::locale& loc) { classic_ = loc == std::locale::classic(); }

textbuf::int_type textbuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  while (!ended_) {
    const ssize_t n = readonce(fd_, space_, textblock);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      ended_ = true;
      owner_.setstate(std::ios_base::badbit);
      break;
    }
    if (n == 0) {
      ended_ = true;
      break;
    }
    const std::size_t kept = filter(static_cast<std::size_t>(n));
    if (kept > 0) {
      setg(space_, space_, space_ + kept);
      return traits_type::to_int_type(*gptr());
    }
  }
  setg(space_, space_, space_);
  return traits_type::eof();
}

std::size_t textbuf::filter(std::size_t n) {
  if (void* stop = std::memchr(space_, 0x1A, n)) {
    n = static_cast<std::size_t>(static_cast<char*>(stop) - space_);
    ended_ = true;
  }
  char* cr = static_cast<char*>(std::memchr(space_, '\r', n));
  if (cr == nullptr) return n;
  char* out = cr;
  const char* end = space_ + n;
  for (const char* in = cr + 1; in < end; ++in) {
    if (*in != '\r') *out++ = *in;
  }
  return static_cast<std::size_t>(out - space_);
}

namespace {

// Opens `name` for reading; -1 with errno set when it cannot be opened or is a directory. An
// open interrupted by a signal (a FIFO waits for its writer) is made again.
int opentext(const char* name) {
  int fd = -1;
  do {
    fd = ::open(name, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int why = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

}  // namespace

bool pf::sameregularfile(int fd, const char* name) {
  struct stat written {};
  struct stat named {};
  if (fd < 0 || ::fstat(fd, &written) != 0 || !S_ISREG(written.st_mode)) return false;
  if (::stat(name, &named) != 0 || !S_ISREG(named.st_mode)) return false;
  return written.st_dev == named.st_dev && written.st_ino == named.st_ino;
}

namespace pf {

// The buffer comes from the system's allocator, not from operator new, so that running out is
// the out-of-heap fatal error of every other allocation and never an exception. It is made
// before the file is opened, so that a failure leaves nothing open behind it.
template <class Char>
basic_textfile<Char>::basic_textfile(const char* name) : std::basic_istream<Char>(nullptr) {
  void* storage = std::malloc(sizeof(textbuf));
  if (storage == nullptr) fatal("Error:  Out of heap space", "\n");
  const int fd = opentext(name);
  const int why = errno;
  buf_ = ::new (storage) textbuf(*this, fd);
  this->rdbuf(buf_);
  if (fd < 0) {
    openerror_ = why;
    this->setstate(std::ios_base::badbit);
  }
}

template <class Char>
basic_textfile<Char>::~basic_textfile() {
  buf_->~textbuf();
  std::free(buf_);
}

template <class Char>
int basic_textfile<Char>::error() const {
  return openerror_ != 0 ? openerror_ : buf_->error();
}

}  // namespace pf

// The one instantiation, whose members every program that reads a textfile links to.
template class pf::basic_textfile<char>;
