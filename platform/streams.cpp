// streams.cpp - standard output and error, and the text-mode input file.
//
// The standard streams are std::ostream objects over a stream buffer of our own that writes a
// file descriptor with write(2), so that a failed write is seen (badbit, and its errno kept)
// instead of vanishing in a library buffer. The input file reads with read(2) in large blocks and
// applies the text-mode rules to each block once, so extraction works on plain bytes in memory
// and never makes a system call, or a virtual call, per character.
#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <typeinfo>

#include "platform/platform.h"

namespace {

constexpr std::size_t kBlock = std::size_t{64} * 1024;

// An output buffer over a file descriptor. A write that fails keeps its errno, drops what was
// buffered and makes the owning stream bad; later writes are not attempted.
class fdoutbuf final : public std::streambuf {
 public:
  explicit fdoutbuf(int fd, std::size_t size) : fd_(fd), size_(size) {
    if (size_ > 0) setp(space_, space_ + size_);
  }

  int error() const { return error_; }

  // The same as sputn, without the virtual call: for pfwrite, which has checked the type.
  std::streamsize put(const char* s, std::streamsize n) { return fdoutbuf::xsputn(s, n); }

  // sputn when the text fits in the room left, which is all it does then: true when it fit.
  bool putinroom(const char* s, std::size_t n) {
    if (n > static_cast<std::size_t>(epptr() - pptr())) return false;
    std::memcpy(pptr(), s, n);
    pbump(static_cast<int>(n));
    return true;
  }

 protected:
  int_type overflow(int_type c) override {
    if (drain() != 0) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (size_ == 0) return writeall(&ch, 1) == 0 ? c : traits_type::eof();
    *pptr() = ch;
    pbump(1);
    return c;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto room = static_cast<std::streamsize>(epptr() - pptr());
    if (n <= room) {
      std::memcpy(pptr(), s, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    if (drain() != 0) return 0;
    if (static_cast<std::size_t>(n) >= size_)
      return writeall(s, static_cast<std::size_t>(n)) == 0 ? n : 0;
    std::memcpy(pptr(), s, static_cast<std::size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }

  int sync() override { return drain(); }

 private:
  int drain() {
    const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    if (n == 0) return error_ == 0 ? 0 : -1;
    setp(space_, space_ + size_);
    return writeall(space_, n);
  }

  // A descriptor in non-blocking mode whose reader is slow refuses a write with EAGAIN: that
  // is no error, so the write waits until the descriptor takes bytes again and goes on.
  int writeall(const char* s, std::size_t n) {
    if (error_ != 0) return -1;
    while (n > 0) {
      const ssize_t w = ::write(fd_, s, n);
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
  bool waitwritable() const {
    pollfd ready{fd_, POLLOUT, 0};
    int n = 0;
    do {
      n = ::poll(&ready, 1, -1);
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

  int fd_;
  std::size_t size_;
  int error_ = 0;
  char space_[kBlock];
};

// The buffer of pfout, once it is made; pfwrite's fast path writes into it alone.
fdoutbuf* standardoutbuf = nullptr;

struct standardstreams {
  fdoutbuf outbuf{1, kBlock};
  fdoutbuf errbuf{2, 0};
  std::ostream out{&outbuf};
  std::ostream err{&errbuf};

  standardstreams() {
    if (::isatty(1) != 0) out.setf(std::ios_base::unitbuf);
    err.setf(std::ios_base::unitbuf);
    err.tie(&out);
    standardoutbuf = &outbuf;
  }
};

void flushstandard();

// Built on first use in static storage and never destroyed, so the streams stay usable by exit
// handlers and by destructors of other static objects, whatever their order.
standardstreams& standard() {
  alignas(standardstreams) static unsigned char storage[sizeof(standardstreams)];
  static standardstreams* streams = [] {
    auto* s = ::new (storage) standardstreams();
    std::atexit(flushstandard);
    return s;
  }();
  return *streams;
}

void flushstandard() {
  standard().out.flush();
  standard().err.flush();
}

}  // namespace

std::ostream& pfout() { return standard().out; }

std::ostream& pferr() { return standard().err; }

int pfouterror() { return standard().outbuf.error(); }

namespace {

// Whitespace, whatever the stream's locale: blank, and tab to carriage return, which is what
// the classic locale says.
constexpr bool isblankbyte(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The first byte of [p, end) that is not whitespace, or end. Sixteen bytes are tested at a time
// while sixteen remain, so no load reaches past `end`; the last few are tested one by one.
inline const char* skipblank(const char* p, const char* end) {
  if (p < end && !isblankbyte(*p)) return p;
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(' ');
  // Adding 0x77 takes tab to carriage return (0x09 to 0x0D) to -128 to -124, the only bytes
  // that then compare below -123 as signed.
  const __m128i shift = _mm_set1_epi8(0x77);
  const __m128i bound = _mm_set1_epi8(-123);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i white =
        _mm_or_si128(_mm_cmpeq_epi8(v, blank), _mm_cmplt_epi8(_mm_add_epi8(v, shift), bound));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(white)) & 0xFFFFu;
    if (other != 0) return p + __builtin_ctz(other);
    p += 16;
  }
#endif
  while (p < end && isblankbyte(*p)) ++p;
  return p;
}

// Sets badbit without raising the failure that the exceptions mask may ask for.
void setbad(std::ios& stream) {
  try {
    stream.setstate(std::ios_base::badbit);
  } catch (const std::ios_base::failure&) {  // NOLINT(bugprone-empty-catch): see guarded
  }
}

// Runs `work`; when the stream buffer throws, runs `otherwise` within the handler, except for a
// thread's cancellation, which marks the stream bad and always goes on. The cancellation
// unwinds with an exception from outside C++ that has no object to bind, which the sanitizer's
// null check would report in the handler that names it.
template <typename Work, typename Otherwise>
__attribute__((no_sanitize("null"))) void catching(std::ios& stream, Work&& work,
                                                   Otherwise&& otherwise) {
  try {
    work();
  } catch (abi::__forced_unwind&) {
    setbad(stream);
    throw;
  } catch (...) {
    otherwise();
  }
}

// Runs `work` as the library's stream functions run theirs: an exception from the stream
// buffer turns the stream bad and goes on only when badbit is among the stream's exceptions,
// and then it is the buffer's own exception, not the failure the mask would raise.
template <typename Work>
void guarded(std::ios& stream, Work&& work) {
  catching(stream, work, [&] {
    setbad(stream);
    if ((stream.exceptions() & std::ios_base::badbit) != 0) throw;
  });
}

// One step of pfreadline's fused path, whose stream has no exceptions mask: an exception from
// the buffer adds badbit to `state`, for the stream to take with the rest, and goes no further.
template <typename Work>
void fusedstep(std::ios& stream, std::ios_base::iostate& state, Work&& work) {
  catching(stream, work, [&] { state |= std::ios_base::badbit; });
}

// The flush of a unitbuf stream on leaving an insertion. The library does it in its sentry's
// destructor, which cannot pass an exception on: a sync that throws, or a failed sync whose
// badbit the exceptions mask turns into a failure, ends the process through std::terminate.
// Being noexcept, this ends it alike.
void syncunitbuf(std::ostream& out) noexcept {
  if (out.rdbuf()->pubsync() == -1) out.setstate(std::ios_base::badbit);
}

}  // namespace

namespace {

[[gnu::noinline]] std::ostream& write(std::ostream& out, const char* text, std::size_t length) {
  if (!out.good() || out.width() != 0 || out.tie() != nullptr) return out << text;
  const auto n = static_cast<std::streamsize>(length);
  std::streambuf* sb = out.rdbuf();  // a good stream has a buffer
  // The class is final, so equal types mean exactly that class: for the program's own buffer,
  // put is sputn without the virtual call.
  guarded(out, [&] {
    const std::streamsize put = typeid(*sb) == typeid(fdoutbuf)
                                    ? static_cast<fdoutbuf*>(sb)->put(text, n)
                                    : sb->sputn(text, n);
    if (put != n) out.setstate(std::ios_base::badbit);
  });
  // The library flushes a unitbuf stream on leaving the insertion, unless an exception is on
  // its way out.
  if ((out.flags() & std::ios_base::unitbuf) != 0 && std::uncaught_exceptions() == 0)
    syncunitbuf(out);
  return out;
}

}  // namespace

// A good stream without field width, tie or unitbuf over pfout's buffer with room for the text,
// which is every insertion of the report but the one that fills the buffer, only has the text
// copied in: that is all the general path would do, and nothing in it can throw.
std::ostream& pfwrite(std::ostream& out, const char* text, std::size_t length) {
  if (out.rdstate() == std::ios_base::goodbit && out.width() == 0 && out.tie() == nullptr &&
      (out.flags() & std::ios_base::unitbuf) == 0 && out.rdbuf() == standardoutbuf &&
      standardoutbuf->putinroom(text, length))
    return out;
  return write(out, text, length);
}

// The text-mode input buffer. Each block read from the file is filtered in place: everything
// from the first 0x1A on is cut off and ends the input, and every 0x0D is removed. The get area
// then holds exactly the bytes the stream delivers.
class pftextfile::buffer final : public std::streambuf {
 public:
  buffer(pftextfile& owner, int fd) : owner_(owner), fd_(fd) {}
  ~buffer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;

  int error() const { return error_; }

  // The bulk forms of pfskipws and pfget. Each asks for the next block exactly where the
  // character-by-character loop of the standard function would, so both read the file alike.
  std::ios_base::iostate skipspace() {
    for (;;) {
      if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof()))
        return std::ios_base::eofbit;
      const char* p = gptr();
      const char* const end = egptr();
      p = skipblank(p, end);
      gbump(static_cast<int>(p - gptr()));
      if (p < end) return std::ios_base::goodbit;
    }
  }

  // The whole of pfreadline's fused path when it needs nothing past the block in memory: the
  // whitespace, a line of 1 to `max` characters ended by `delim`, and the whitespace after it,
  // followed by a byte that is not whitespace, all lie in the get area. Then the line and its
  // NUL are stored, the bytes are consumed and true is returned: the stream's state stays good,
  // as the three steps would leave it. Otherwise nothing is stored or consumed, and false sends
  // the read to the general path, which starts from the same byte and so reads the next block
  // where it would have. No call here can throw.
  bool readinblock(char* s, std::size_t max, char delim) {
    const char* const end = egptr();
    const char* const p = skipblank(gptr(), end);
    if (p == end) return false;  // also before the first block, when there is no get area
    const std::size_t avail = std::min(static_cast<std::size_t>(end - p), max);
    const void* found = std::memchr(p, static_cast<unsigned char>(delim), avail);
    if (found == nullptr || found == p) return false;
    const auto* const stop = static_cast<const char*>(found);
    const char* const next = skipblank(stop, end);
    if (next == end) return false;
    const auto take = static_cast<std::size_t>(stop - p);
    std::memcpy(s, p, take);
    s[take] = '\0';
    gbump(static_cast<int>(next - gptr()));
    return true;
  }

  // Stores up to `max` characters at s + stored, stopping before `delim`; `stored` counts them
  // as they go, so it is right even when a read throws. The library's loop looks at the
  // character after the last one it stores, so this does too: at the end of the input that
  // look sets eofbit, even when `max` characters were stored.
  void takeline(char* s, std::size_t max, char delim, std::size_t& stored,
                std::ios_base::iostate& state) {
    for (;;) {
      if (gptr() == egptr() && traits_type::eq_int_type(underflow(), traits_type::eof())) {
        state |= std::ios_base::eofbit;
        return;
      }
      if (stored == max) return;
      const char* p = gptr();
      const std::size_t avail = std::min(static_cast<std::size_t>(egptr() - p), max - stored);
      const void* found = std::memchr(p, static_cast<unsigned char>(delim), avail);
      const std::size_t take =
          found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - p) : avail;
      std::memcpy(s + stored, p, take);
      stored += take;
      gbump(static_cast<int>(take));
      if (found != nullptr) return;
    }
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    while (!ended_) {
      const ssize_t n = ::read(fd_, space_, kBlock);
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

 private:
  std::size_t filter(std::size_t n) {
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

  pftextfile& owner_;
  int fd_;
  bool ended_ = false;
  int error_ = 0;
  char space_[kBlock];
};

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

// The buffer comes from the system's allocator, not from operator new, so that running out is
// the out-of-heap fatal error of every other allocation and never an exception. It is made
// before the file is opened, so that a failure leaves nothing open behind it.
pftextfile::pftextfile(const char* name) : std::istream(nullptr) {
  void* storage = std::malloc(sizeof(buffer));
  if (storage == nullptr) pffatal("Error:  Out of heap space", "\n");
  const int fd = opentext(name);
  const int why = errno;
  buf_ = ::new (storage) buffer(*this, fd);
  rdbuf(buf_);
  if (fd < 0) {
    openerror_ = why;
    setstate(std::ios_base::badbit);
  }
}

pftextfile::~pftextfile() {
  buf_->~buffer();
  std::free(buf_);
}

namespace {

// The look at the stream that the library's input functions begin with: the tie of a good
// stream is flushed, and a stream that is not good, or not after the flush, gets failbit and is
// not read. True when the read may go on.
bool sentry(std::istream& in) {
  if (in.good() && in.tie() != nullptr) {
    guarded(in, [&] { in.tie()->flush(); });
  }
  if (in.good()) return true;
  in.setstate(std::ios_base::failbit);
  return false;
}

// The two steps. `text` is the stream's buffer when it is a text-mode buffer, found once by the
// caller.
std::istream& skipws(std::istream& in, pftextfile::buffer* text) {
  if (!sentry(in)) return in;
  std::ios_base::iostate state = std::ios_base::goodbit;
  guarded(in, [&] {
    if (text != nullptr) {
      state = text->skipspace();
    } else {
      std::streambuf* sb = in.rdbuf();
      for (int c = sb->sgetc();; c = sb->snextc()) {
        if (std::char_traits<char>::eq_int_type(c, std::char_traits<char>::eof())) {
          state = std::ios_base::eofbit;
          break;
        }
        if (!isblankbyte(std::char_traits<char>::to_char_type(c))) break;
      }
    }
  });
  if (state != std::ios_base::goodbit) in.setstate(state);
  return in;
}

// A count below 1 stores nothing, not even the NUL, but still looks at the next character.
std::istream& get(std::istream& in, pftextfile::buffer* text, char* s, std::streamsize n,
                  char delim) {
  std::ios_base::iostate state = std::ios_base::goodbit;
  const std::size_t max = n > 1 ? static_cast<std::size_t>(n - 1) : 0;
  std::size_t stored = 0;
  if (sentry(in)) {
    guarded(in, [&] {
      if (text != nullptr) {
        text->takeline(s, max, delim, stored, state);
      } else {
        using traits = std::char_traits<char>;
        std::streambuf* sb = in.rdbuf();
        int c = sb->sgetc();
        while (stored < max && !traits::eq_int_type(c, traits::eof()) &&
               !traits::eq_int_type(c, traits::to_int_type(delim))) {
          s[stored++] = traits::to_char_type(c);
          c = sb->snextc();
        }
        if (traits::eq_int_type(c, traits::eof())) state |= std::ios_base::eofbit;
      }
    });
  }
  if (n > 0) s[stored] = '\0';
  if (stored == 0) state |= std::ios_base::failbit;
  if (state != std::ios_base::goodbit) in.setstate(state);
  return in;
}

// The buffer of a stream that can be read through the bulk paths, or null. A stream without a
// buffer is bad, and so never reaches them. The class is final, so equal types mean exactly
// that class.
pftextfile::buffer* textbufferof(const std::istream& in) {
  std::streambuf* sb = in.rdbuf();
  return sb != nullptr && typeid(*sb) == typeid(pftextfile::buffer)
             ? static_cast<pftextfile::buffer*>(sb)
             : nullptr;
}

}  // namespace

std::istream& pfskipws(std::istream& in) { return skipws(in, textbufferof(in)); }

std::istream& pfget(std::istream& in, char* s, std::streamsize n, char delim) {
  return get(in, textbufferof(in), s, n, delim);
}

// On a good text-mode stream that has no tie and no exceptions mask, which is the driver's
// every read but the last, the three steps run on the buffer alone and the stream's state is
// written once. The state each step would have left, and what the next step's look at it would
// then have done, is worked out instead: once a step leaves any bit set, the rest only add
// failbit, and the line is what was stored so far. With a mask, a step's state can throw, so
// the steps run one by one.
namespace {

// pfreadline on any stream, once the in-block path has declined.
[[gnu::noinline]] std::istream& readline(std::istream& in, pftextfile::buffer* text, char* s,
                                         std::streamsize n, char delim) {
  if (text == nullptr || !in.good() || in.tie() != nullptr || n < 2 ||
      in.exceptions() != std::ios_base::goodbit) {
    skipws(in, text);
    get(in, text, s, n, delim);
    return skipws(in, text);
  }
  std::ios_base::iostate state = std::ios_base::goodbit;
  fusedstep(in, state, [&] { state = text->skipspace(); });
  if (state != std::ios_base::goodbit) {
    s[0] = '\0';
    in.setstate(state | std::ios_base::failbit);
    return in;
  }
  std::size_t stored = 0;
  fusedstep(in, state,
            [&] { text->takeline(s, static_cast<std::size_t>(n - 1), delim, stored, state); });
  s[stored] = '\0';
  if (stored == 0) state |= std::ios_base::failbit;
  if (state != std::ios_base::goodbit) {
    in.setstate(state | std::ios_base::failbit);
    return in;
  }
  fusedstep(in, state, [&] { state = text->skipspace(); });
  if (state != std::ios_base::goodbit) in.setstate(state);
  return in;
}

}  // namespace

// Most lines lie wholly in the block in memory, and their read is the in-block path's; the
// rest, the stream's first read and the reads at the end of each block among them, take the
// general one.
std::istream& pfreadline(std::istream& in, char* s, std::streamsize n, char delim) {
  pftextfile::buffer* text = textbufferof(in);
  if (text != nullptr && in.rdstate() == std::ios_base::goodbit && in.tie() == nullptr && n >= 2 &&
      in.exceptions() == std::ios_base::goodbit &&
      text->readinblock(s, static_cast<std::size_t>(n - 1), delim))
    return in;
  return readline(in, text, s, n, delim);
}

int pftextfile::error() const { return openerror_ != 0 ? openerror_ : buf_->error(); }
