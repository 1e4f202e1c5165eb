// peerlines.h - what the two speed-minded peers share: the whole input read into memory with the
// text-mode rules applied once, the line rule over that memory, output through one buffer
// written with one fwrite per 64 KiB, and the driver's framing around the passes. Nothing of the
// project: a careful user's own code.
//
// The text-mode rules: the first 0x1A ends the input, and every carriage return is dropped. The
// line rule, as `in >> std::ws; in.get(buffer, 255, '\n'); in >> std::ws` reads: whitespace
// (blank, tab to carriage return) is skipped, then at most 254 characters are taken up to a
// newline, then whitespace is skipped again; the end of the input reached by either skip ends the
// reading loop. A NUL among the characters taken ends the line's text there.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace peer {

// The file's bytes after the text-mode rules. Returns 0, or -1 when the file cannot be opened or
// is a directory, or the errno of a failed read, which ends the bytes there.
inline int loadtext(const char* name, std::vector<char>& bytes) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  bytes.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536);
  std::size_t n = 0;
  int error = 0;
  for (;;) {
    if (n == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(fd, bytes.data() + n, bytes.size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (const void* stop = std::memchr(bytes.data(), 0x1A, n))
    n = static_cast<std::size_t>(static_cast<const char*>(stop) - bytes.data());
  if (char* cr = static_cast<char*>(std::memchr(bytes.data(), '\r', n))) {
    char* out = cr;
    for (const char* in = cr + 1; in < bytes.data() + n; ++in) {
      if (*in != '\r') *out++ = *in;
    }
    n = static_cast<std::size_t>(out - bytes.data());
  }
  bytes.resize(n);
  return error;
}

constexpr bool iswhite(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads lines by the line rule from [begin, end).
class lines {
 public:
  lines(const char* begin, const char* end) : p_(begin), end_(end) {}
  lines() = default;

  // Whether the last read reached the end of the input, as the stream's end-of-file state.
  [[nodiscard]] bool ended() const { return ended_; }

  // The next line's text; empty at the end of the input.
  std::string_view next() {
    skip();
    const std::size_t room = static_cast<std::size_t>(end_ - p_);
    const std::size_t looked = room < 254 ? room : 254;
    const auto* stop = static_cast<const char*>(std::memchr(p_, '\n', looked));
    if (stop == nullptr) stop = p_ + looked;
    const char* const start = p_;
    p_ = stop;
    skip();
    const auto taken = static_cast<std::size_t>(stop - start);
    return {start, ::strnlen(start, taken)};
  }

 private:
  void skip() {
    while (p_ < end_ && iswhite(*p_)) ++p_;
    if (p_ == end_) ended_ = true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
  bool ended_ = false;
};

// The input as the two std::string peers read it: the whole file loaded with the text-mode rules
// applied, then read by the line rule.
class loaded : public lines {
 public:
  explicit loaded(const char* name) : error_(loadtext(name, bytes_)) {
    static_cast<lines&>(*this) = lines(bytes_.data(), bytes_.data() + bytes_.size());
  }

  // -1 when the file cannot be opened, the errno of a failed read, or 0.
  [[nodiscard]] int error() const { return error_; }

 private:
  std::vector<char> bytes_;
  int error_;
};

// Standard output through a 64 KiB buffer of its own, written with one fwrite when full. The
// first failed write is kept, and nothing is written after it.
class output {
 public:
  output() { std::setvbuf(stdout, nullptr, _IONBF, 0); }
  ~output() { flush(); }
  output(const output&) = delete;
  output& operator=(const output&) = delete;

  // Room for `n` bytes, at most the buffer's size, at the end of what is buffered, which is
  // written first when it has less; the caller fills them and then calls `advance(n)`.
  char* room(std::size_t n) {
    if (n > sizeof buffer_ - used_) flush();
    return buffer_ + used_;
  }
  void advance(std::size_t n) { used_ += n; }

  void put(std::string_view text) {
    if (text.size() > sizeof buffer_ - used_) {
      flush();
      if (text.size() > sizeof buffer_) {
        write(text.data(), text.size());
        return;
      }
    }
    std::memcpy(buffer_ + used_, text.data(), text.size());
    used_ += text.size();
  }

  // Writes what is buffered; the errno of the first failed write, or 0.
  int flush() {
    if (used_ > 0) write(buffer_, used_);
    used_ = 0;
    return error_;
  }

 private:
  void write(const char* bytes, std::size_t n) {
    if (error_ == 0 && std::fwrite(bytes, 1, n, stdout) != n) error_ = errno != 0 ? errno : EIO;
  }

  char buffer_[65536];
  std::size_t used_ = 0;
  int error_ = 0;
};

// The driver's framing, with the same messages and exit statuses as linepair (255 for a wrong
// command line, 254 for a file that cannot be opened, 1 after the report when the file cannot be
// read to its end or standard output cannot be written) and "0" for both free-memory counts,
// since a peer has no heap of its own to count: `pass(in, out)` is called until the input has
// ended, and reads two lines, makes the pass's strings and writes its text and newline. `Input`
// is made from the file's name and tells error() and ended() as `loaded` does.
template <typename Input = loaded, typename Pass>
int drive(int argc, char** argv, Pass pass) {
  output out;
  if (argc != 2) {
    out.put("Usage: ");
    out.put(argc > 0 ? argv[0] : "");
    out.put(" filename");
    return 255;
  }
  out.put("0\n");
  Input in(argv[1]);
  const int readerror = in.error();
  if (readerror < 0) {
    out.put("Cannot find, open or use file ");
    out.put(argv[1]);
    return 254;
  }
  const std::time_t start = std::time(nullptr);
  do {
    pass(in, out);
  } while (!in.ended());
  const std::time_t end = std::time(nullptr);
  out.put("0\nElapsed time is ");
  out.put(std::to_string(end - start));
  out.put(" sec");
  int status = 0;
  if (readerror > 0) {
    std::fprintf(stderr, "Error:  Cannot read file %s: %s\n", argv[1], std::strerror(readerror));
    status = 1;
  }
  if (const int writeerror = out.flush(); writeerror != 0) {
    std::fprintf(stderr, "Error:  Cannot write standard output: %s\n", std::strerror(writeerror));
    status = 1;
  }
  return status;
}

}  // namespace peer
