// stdstring_linepair.cpp - the line-pair driver as a plain C++ user would write it, for the
// driver benchmark to hold linepair against.
//
// std::string, std::ifstream, std::ws and istream::get, nothing of the project: the same line
// rule (skip whitespace, at most 254 characters up to a newline, skip whitespace again), the same
// pairing, first + " " + second + "EOS" assigned to a long-lived string and written with
// std::cout, and the same report framing and exit statuses (255 for a wrong command line, 254
// for a file that cannot be opened). It has no heap of its own to count, so both free-memory
// counts are "0".
//
// The synchronisation of the C++ streams with C stdio is turned off, as a user who cares how
// fast std::cout is would do: it makes the peer faster, which makes the comparison fair to it.
//
// The text-mode rules are applied by the simplest means, line by line: every '\r' is erased
// from a line once it is read, and a line is cut at its first 0x1A, which ends the input. On the
// benchmark's input, which has neither byte, this reads what linepair reads. It differs on
// inputs with them: carriage returns count toward the 254 characters of a line, so a long line
// holding some is split elsewhere; a 0x1A that starts a line's text, after whitespace or a split,
// is read as one more line, empty, where the real rule ends the input before it, which makes one
// pass more when that line would start a pass; and a directory opens, and reads as an empty
// file, instead of being refused.
#include <cstddef>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

namespace {

std::string nextline(std::istream& in) {
  char buffer[256];
  buffer[0] = '\0';
  in >> std::ws;
  in.get(buffer, 255, '\n');
  in >> std::ws;
  std::string line(buffer);
  std::erase(line, '\r');
  const std::size_t eof = line.find('\x1a');
  if (eof != std::string::npos) {
    line.erase(eof);
    in.setstate(std::ios::eofbit);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc != 2) {
    std::cout << "Usage: " << (argc > 0 ? argv[0] : "") << " filename";
    return 255;
  }
  std::cout << 0 << "\n";
  std::ifstream in(argv[1]);
  if (!in) {
    std::cout << "Cannot find, open or use file " << argv[1];
    return 254;
  }
  std::string longlived;
  const std::time_t start = std::time(nullptr);
  while (in.good()) {
    const std::string first = nextline(in);
    const std::string second = nextline(in);
    // NOLINTNEXTLINE(performance-inefficient-string-concatenation): the pass's own partials
    longlived = first + " " + second + "EOS";
    std::cout << longlived << "\n";
  }
  const std::time_t end = std::time(nullptr);
  std::cout << 0 << "\nElapsed time is " << end - start << " sec";
  return 0;
}
