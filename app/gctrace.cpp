// gctrace.cpp - the tracer's command line, its run of the driver's workload and its report.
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
#include "tracesvg.h"

#ifndef GCTRACE_VERSION
#error "GCTRACE_VERSION, the project's version, is defined by the build"
#endif

namespace {

// The help text. Its defaults are the driver's heap, linepair_arena and linepair_release_limit.
std::string usage() {
  std::string text =
      "Usage: gctrace [OPTION]... FILE\n"
      "Run linepair's workload over FILE, read as text as linepair reads it, with the passes'\n"
      "output discarded, and print what the object heap did as a table on standard output.\n"
      "\n"
      "  -a, --arena N    the arena's size in bytes, 0 to 65535 (default ";
  text += std::to_string(linepair_arena);
  text += ")\n  -l, --limit N    the release limit, -32768 to 32767 (default ";
  text += std::to_string(linepair_release_limit);
  text +=
      "): the release that\n"
      "                   brings the count of releases past it compacts\n"
      "  -s, --svg FILE   also write to FILE an SVG picture: the arena's use and its live\n"
      "                   bytes over the allocations and passes, the compactions by cause, and\n"
      "                   the arena at its fullest\n"
      "  -h, --help       print this help and exit\n"
      "      --version    print the version and exit\n"
      "\n"
      "Exit status: 0 when the run completes; 1 when FILE cannot be opened or read, the picture\n"
      "or standard output cannot be written, or the heap fails (the table of the run so far is\n"
      "printed first, then the heap's message on standard error); 2 for a wrong command line.\n";
  return text;
}

struct options {
  std::uint16_t arena = linepair_arena;
  std::int16_t limit = linepair_release_limit;
  const char* input = nullptr;
  const char* svg = nullptr;
};

// What the command line asks for; `error` says what is wrong with it when it is not empty.
struct commandline {
  enum { run, help, version } what = run;
  options opts;
  std::string error;
};

// `value` as a whole number of type T, or the reason it is not one.
template <typename T>
std::string parsenumber(std::string_view option, std::string_view value, T& number) {
  if (value.empty()) return std::string(option) + ": the value is empty";
  const char* last = value.data() + value.size();
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(value.data(), last, v);
  if (ec == std::errc::invalid_argument || end != last)
    return std::string(option) + ": '" + std::string(value) + "' is not a whole number";
  constexpr auto low = std::numeric_limits<T>::min();
  constexpr auto high = std::numeric_limits<T>::max();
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
    const bool help = name == "--help" || name == "-h";
    const bool version = name == "--version";
    if (!arena && !limit && !svg && !help && !version) {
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
    if (svg) {
      if (value.empty()) {
        cl.error = std::string(name) + ": the value is empty";
        return cl;
      }
      o.svg = value.data();  // the rest of an argument, so NUL-terminated
    } else {
      cl.error = arena ? parsenumber(name, value, o.arena) : parsenumber(name, value, o.limit);
      if (!cl.error.empty()) return cl;
    }
  }
  if (o.input == nullptr) cl.error = "no input file";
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

// Writes the table of the run so far and, when the run stopped early, the pass it stopped in;
// then the picture, when one is wanted. False, having said why, when the picture could not be
// written. The observer must be off and finish() called.
bool report(session& s, bool stopped) {
  const gcstats stats = gcstatistics();
  std::ostream& out = pf::out();
  out << tracetable({s.opts.arena, s.opts.limit, s.passes, stats, gcstate().used});
  const std::string where =
      (s.inpass ? "stopped in pass " : "stopped before pass ") + std::to_string(s.passes + 1);
  if (stopped) out << where << "\n";
  if (s.svg == nullptr) return true;

  std::string title = "gctrace " + std::string(basename(s.opts.input)) + ": arena " +
                      std::to_string(s.opts.arena) + " bytes, release limit " +
                      std::to_string(s.opts.limit);
  if (stopped) title += ", " + where;
  const std::string picture = tracesvg(s.record, stats, title);
  std::FILE* file = s.svg;
  s.svg = nullptr;
  bool written = std::fwrite(picture.data(), 1, picture.size(), file) == picture.size();
  int why = errno;
  if (std::fclose(file) != 0 && written) {
    written = false;
    why = errno;
  }
  if (!written)
    pf::err() << "gctrace: cannot write " << s.opts.svg << ": " << std::strerror(why) << "\n";
  return written;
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

  pf::textfile in(o.input);
  if (in.rdstate() != std::ios_base::goodbit) {
    pf::err() << "gctrace: cannot open " << o.input << ": " << std::strerror(in.error()) << "\n";
    return 1;
  }
  session s{o, tracerecord(o.arena)};
  if (o.svg != nullptr) {
    if (samefile(o.input, o.svg)) {
      pf::err() << "gctrace: cannot write " << o.svg << ": it is the input file\n";
      return 1;
    }
    s.svg = std::fopen(o.svg, "wb");
    if (s.svg == nullptr) {
      pf::err() << "gctrace: cannot write " << o.svg << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }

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
  out.flush();
  if (pf::out().error() != 0) {
    pf::err() << "gctrace: cannot write standard output: " << std::strerror(pf::out().error())
              << "\n";
    status = 1;
  }
  return status;
}
