// benchstreams.h - in-memory streams for the benchmarks: an endless input and a discarding
// output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string>
#include <utility>

#include "linegen.h"

// An input that never ends: it hands out a fixed text, which must not be empty, again and again.
// The text is a whole number of lines, so the lines read are the same at every turn and a line
// never straddles the wrap. Starting over costs one virtual call per turn of the whole text, so
// a benchmark that reads from it measures extraction and not the refilling of a stream.
class cyclebuf final : public std::streambuf {
 public:
  explicit cyclebuf(std::string text) : text_(std::move(text)) { restart(); }

  const std::string& text() const { return text_; }

  // The lines of the text that are not blank: what a reader of the line rule takes from one
  // turn, so that text().size() / textlines() is the input consumed per line read.
  std::size_t textlines() const {
    std::size_t n = 0;
    bool text = false;
    for (const char c : text_) {
      if (c == '\n') {
        n += text ? 1 : 0;
        text = false;
      } else if (c != ' ' && c != '\t') {
        text = true;
      }
    }
    return n;
  }

 protected:
  int_type underflow() override {
    restart();
    return traits_type::to_int_type(*gptr());
  }

 private:
  void restart() { setg(text_.data(), text_.data(), text_.data() + text_.size()); }

  std::string text_;
};

// An output that empties its 64 KiB buffer without writing it anywhere, so an insertion costs
// what it costs a buffered file stream (the formatting and the copy into the buffer) but no
// system call.
class discardbuf final : public std::streambuf {
 public:
  discardbuf() { setp(space_, space_ + sizeof space_); }

 protected:
  int_type overflow(int_type c) override {
    setp(space_, space_ + sizeof space_);
    if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }

 private:
  char space_[std::size_t{64} * 1024];
};
