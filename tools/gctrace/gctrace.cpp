// gctrace.cpp - the tracer's command line, its run of the driver's workload or its reading of a
// program's record, and its report.
#include "gctrace.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "gcheap.h"
#include "gcstring.h"
#include "linepair.h"
#include "pfstreams.h"
#include "platform.h"
#include "trace.h"
#include "tracefile.h"
#include "tracesvg.h"

#ifndef GCTRACE_VERSION
#error "GCTRACE_VERSION, the project's version, is defined by the build"
#endif

namespace {

// The help text. Its defaults are the driver's heap, linepair_arena and linepair_release_limit.
std::string usage() {
  std::string text =
      "Usage: gctrace [OPTION]... FILE\n"
      "  or:  gctrace --replay RECORD [--svg FILE]\n"
      "Run linepair's workload over FILE, read as text as linepair reads it, with the passes'\n"
      "output discarded, and print what the object heap did as a table on standard output.\n"
      "With --replay, print the same table, and draw the same picture, from the RECORD a\n"
      "program linked with gcstring::trace wrote of its own heap (see gcstringtrace.h).\n"
      "\n"
      "  -a, --arena N    the heap's capacity in bytes, 0 to 4294967296 (default ";
  text += std::to_string(linepair_arena);
  text +=
      "); above 65535,\n"
      "                   a heap of segments\n"
      "  -l, --limit N    the release limit, -32768 to 32767 (default ";
  text += std::to_string(linepair_release_limit);
  text +=
      "): the release that\n"
      "                   brings the count of releases past it compacts\n"
      "  -s, --svg FILE   also write to FILE an SVG picture: the arena's use and its live\n"
      "                   bytes over the allocations and passes, the compactions by cause, and\n"
      "                   the arena at its fullest\n"
      "  -r, --replay RECORD  read the run from RECORD instead of running one; the record\n"
      "                   holds the arena and the limit, so it takes no -a, -l or FILE\n"
      "  -h, --help       print this help and exit\n"
      "      --version    print the version and exit\n"
      "\n"
      "Exit status: 0 when the run completes; 1 when FILE cannot be opened or read, the picture\n"
      "or standard output cannot be written, or the heap fails (the table of the run so far is\n"
      "printed first, then the heap's message on standard error); 2 for a wrong command line.\n"
      "With --replay: 0 when the table (and picture) are made; 1 when RECORD cannot be read or\n"
      "is not a record this gctrace reads, or the picture or standard output cannot be\n"
      "written; 2 for a wrong command line.\n";
  return text;
}

struct options {
  std::uint64_t arena = linepair_arena;
  std::int16_t limit = linepair_release_limit;
  const char* input = nullptr;
  const char* svg = nullptr;
  const char* record = nullptr;  // with --replay
  std::string_view heapoption;   // the first -a or -l as written, which --replay refuses
};

// What the command line asks for; `error` says what is wrong with it when it is not empty.
struct commandline {
  enum { run, help, version } what = run;
  options opts;
  std::string error;
};

// `value` as a whole number from `low` to `high`, or the reason it is not one.
template <typename T>
std::string parsenumber(std::string_view option, std::string_view value, T& number,
                        std::int64_t low = std::numeric_limits<T>::min(),
                        std::int64_t high = std::numeric_limits<T>::max()) {
  if (value.empty()) return std::string(option) + ": the value is empty";
  const char* last = value.data() + value.size();
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(value.data(), last, v);
  if (ec == std::errc::invalid_argument || end != last)
    return std::string(option) + ": '" + std::string(value) + "' is not a whole number";
  if (ec == std::errc::result_out_of_range || v < low || v > high)
    return std::string(option) + ": " + std::string(value) + " is out of range (" +
           std::to_string(low) + " to " + std::to_string(high) + ")";
  number = static_cast<T>(v);
  return "";
}

// Options may come before or after the operand; "--" ends them. A long option takes its value
// after '=' or as the next argument, a short one attached or as the next argument.
commandline parse(int argc, char** argv) {
  commandline cl;
  options& o = cl.opts;
  bool optionsended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (optionsended || arg.size() < 2 || arg[0] != '-') {
      if (o.input != nullptr) {
        cl.error = "more than one input file: '" + std::string(o.input) + "' and '" +
                   std::string(arg) + "'";
        return cl;
      }
      o.input = argv[i];
      continue;
    }
    if (arg == "--") {
      optionsended = true;
      continue;
    }
    // The option's name as written, and its value when attached to it.
    std::string_view name = arg;
    std::string_view value;
    bool attached = false;
    if (arg[1] == '-') {
      const std::size_t eq = arg.find('=');
      if (eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        attached = true;
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      attached = true;
    }
    const bool arena = name == "--arena" || name == "-a";
    const bool limit = name == "--limit" || name == "-l";
    const bool svg = name == "--svg" || name == "-s";
    const bool replay = name == "--replay" || name == "-r";
    const bool help = name == "--help" || name == "-h";
    const bool version = name == "--version";
    if (!arena && !limit && !svg && !replay && !help && !version) {
      cl.error = "unknown option '" + std::string(name) + "'";
      return cl;
    }
    if (help || version) {
      if (attached) {
        cl.error = "option '" + std::string(name) + "' takes no value";
        return cl;
      }
      cl.what = help ? commandline::help : commandline::version;
      return cl;
    }
    if (!attached) {
      if (i + 1 == argc) {
        cl.error = "option '" + std::string(name) + "' needs a value";
        return cl;
      }
      value = argv[++i];
    }
    if (svg || replay) {
      if (value.empty()) {
        cl.error = std::string(name) + ": the value is empty";
        return cl;
      }
      (svg ? o.svg : o.record) = value.data();  // the rest of an argument, so NUL-terminated
    } else {
      if (o.heapoption.empty()) o.heapoption = name;
      cl.error =
          arena ? parsenumber(name, value, o.arena, 0, static_cast<std::int64_t>(tracecapacitymost))
                : parsenumber(name, value, o.limit);
      if (!cl.error.empty()) return cl;
    }
  }
  if (o.record != nullptr) {
    // The record is the whole run, its heap included.
    if (o.input != nullptr)
      cl.error = "--replay takes no input file: '" + std::string(o.input) + "'";
    else if (!o.heapoption.empty())
      cl.error = "option '" + std::string(o.heapoption) +
                 "' does not go with --replay: the record has its own arena and limit";
  } else if (o.input == nullptr) {
    cl.error = "no input file";
  }
  return cl;
}

// Takes every byte and keeps none, so a pass writes as fast as it can and nothing of it shows.
class discardbuf : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// A run in progress, as the fatal handler needs it.
struct session {
  const options& opts;
  tracerecord record;
  std::uint64_t passes = 0;  // passes run to their end
  bool inpass = false;       // whether a pass has begun and not ended
  std::FILE* svg = nullptr;  // open for writing when a picture is wanted
};

session* active = nullptr;

// The file name without its directories, so the picture says the same wherever the file is.
std::string_view basename(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Writes the table on standard output and then, when `svg` is open, the picture to it, closing
// it and setting it to null. False, having said why, when the picture could not be written.
// Both of gctrace's ways to a run end here, so the same run gives the same bytes either way.
bool writereport(const std::string& table, const tracerecord& record, const gcstats& stats,
                 const std::string& title, std::FILE*& svg, const char* svgname) {
  pf::out() << table;
  if (svg == nullptr) return true;
  const std::string picture = tracesvg(record, stats, title);
  std::FILE* file = svg;
  svg = nullptr;
  bool written = std::fwrite(picture.data(), 1, picture.size(), file) == picture.size();
  int why = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    why = errno;
  }
  if (!written)
    pf::err() << "gctrace: cannot write " << svgname << ": " << std::strerror(why) << "\n";
  return written;
}

// Writes the table of the run so far and, when the run stopped early, the pass it stopped in;
// then the picture, when one is wanted. False, having said why, when the picture could not be
// written. The observer must be off and finish() called.
bool report(session& s, bool stopped) {
  const gcstats stats = gcstatistics();
  const bool segmented = s.record.segmented();
  std::string table = tracetable({s.opts.arena, s.opts.limit, s.passes, stats,
                                  segmented ? gcusage().used : gcstate().used,
                                  segmented ? tracesegmentsnow(s.record) : tracesegments{}});
  const std::string where =
      (s.inpass ? "stopped in pass " : "stopped before pass ") + std::to_string(s.passes + 1);
  if (stopped) table += where + "\n";
  std::string title = "gctrace " + std::string(basename(s.opts.input)) +
                      (segmented ? ": heap " : ": arena ") + std::to_string(s.opts.arena) +
                      " bytes, release limit " + std::to_string(s.opts.limit);
  if (stopped) title += ", " + where;
  return writereport(table, s.record, stats, title, s.svg, s.opts.svg);
}

// The heap or the strings failed: the table and the picture of the run so far, and then
// pf::fatal, as this returns, writes the failure's own message and ends the process with 1.
// Nothing may escape from here: the failure can be raised inside a destructor, and the
// failure's own message must still be written. A report that cannot be made (memory for the
// picture, say) is given up, and the message and the status stay those of the failure.
void onfatal(const char*, const char*) {
  session* s = active;
  active = nullptr;
  if (s == nullptr) return;
  gcobserve(nullptr, nullptr);
  try {
    s->record.finish();
    report(*s, true);
    pf::out().flush();
  } catch (...) {
    pf::err() << "gctrace: the report of the run so far could not be made\n";
  }
}

// Whether both names name one existing file, which opening the picture would empty.
bool samefile(const char* a, const char* b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

int usageerror(const std::string& message) {
  pf::err() << "gctrace: " << message << "\nTry 'gctrace --help' for more information.\n";
  return 2;
}

// Opens the picture for writing, unless it is the file `input` under another name; null, having
// said why, when it cannot be written.
std::FILE* opensvg(const char* input, const char* svg) {
  if (samefile(input, svg)) {
    pf::err() << "gctrace: cannot write " << svg << ": it is the input file\n";
    return nullptr;
  }
  std::FILE* file = std::fopen(svg, "wb");
  if (file == nullptr)
    pf::err() << "gctrace: cannot write " << svg << ": " << std::strerror(errno) << "\n";
  return file;
}

// Standard output flushed; 1, having said why, when it could not be written, else `status`.
int flushout(int status) {
  pf::out().flush();
  if (pf::out().error() != 0) {
    pf::err() << "gctrace: cannot write standard output: " << std::strerror(pf::out().error())
              << "\n";
    return 1;
  }
  return status;
}

// The bytes of the file `path`, or false with the errno that stopped the reading and whether it
// was the opening. A directory cannot be opened, as the workload's input cannot.
bool readwhole(const char* path, std::string& text, int& why, bool& opening) {
  opening = true;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    why = errno;
    return false;
  }
  struct stat st {};
  if (::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    why = EISDIR;
    return false;
  }
  opening = false;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  why = std::ferror(file) != 0 ? errno : 0;
  std::fclose(file);
  return why == 0;
}

// gctrace --replay: the table and the picture of a program's record, made as a run of gctrace's
// own is. The record is read whole and checked before the picture is opened, so that a bad one
// leaves an existing picture as it was.
int replay(const options& o) {
  std::string text;
  int why = 0;
  bool opening = false;
  if (!readwhole(o.record, text, why, opening)) {
    pf::err() << "gctrace: cannot " << (opening ? "open " : "read ") << o.record << ": "
              << std::strerror(why) << "\n";
    return 1;
  }
  tracefile f;
  const std::string problem = tracefileread(text, f);
  if (!problem.empty()) {
    pf::err() << "gctrace: " << o.record << ": " << problem << "\n";
    return 1;
  }
  std::FILE* svg = nullptr;
  if (o.svg != nullptr && (svg = opensvg(o.record, o.svg)) == nullptr) return 1;
  const bool written =
      writereport(tracetable(f.summary), f.record, f.summary.stats, f.title, svg, o.svg);
  return flushout(written ? 0 : 1);
}

}  // namespace

int gctrace_main(int argc, char** argv) {
  const commandline cl = parse(argc, argv);
  if (!cl.error.empty()) return usageerror(cl.error);
  std::ostream& out = pf::out();
  if (cl.what == commandline::help) {
    out << usage();
    return 0;
  }
  if (cl.what == commandline::version) {
    out << "gctrace " << GCTRACE_VERSION << "\n";
    return 0;
  }
  const options& o = cl.opts;
  if (o.record != nullptr) return replay(o);

  pf::textfile in(o.input);
  if (in.rdstate() != std::ios_base::goodbit) {
    pf::err() << "gctrace: cannot open " << o.input << ": " << std::strerror(in.error()) << "\n";
    return 1;
  }
  session s{o, tracerecord(o.arena)};
  if (o.svg != nullptr && (s.svg = opensvg(o.input, o.svg)) == nullptr) return 1;

  gcinit(o.arena, o.limit);
  gcresetstatistics();
  gcobserve(tracerecord::observe, &s.record);
  active = &s;
  const pf::fatalfn previous = pf::setfatal(onfatal);
  discardbuf sink;
  std::ostream nowhere(&sink);
  int status = 0;
  {
    gcstring longlived;
    while (in.rdstate() == std::ios_base::goodbit) {
      s.inpass = true;
      s.record.beginpass();
      linepair_pass(in, longlived, nowhere);
      s.inpass = false;
      ++s.passes;
    }
    gcobserve(nullptr, nullptr);
    active = nullptr;
    pf::setfatal(previous);
    s.record.finish();
    if (!report(s, false)) status = 1;
  }
  if (in.error() != 0) {
    pf::err() << "gctrace: cannot read " << o.input << ": " << std::strerror(in.error()) << "\n";
    status = 1;
  }
  return flushout(status);
}
