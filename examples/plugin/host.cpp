// host - a program that knows nothing of gcstring: it loads a module with dlopen, finds its
// plugin_run, calls it on its main thread and, at the same time, on a second thread, and prints
// the two reports, the main thread's first.
//
//   host MODULE FILE
//
// Status 0 when both calls succeed; 1, with dlerror()'s message or the failure on standard
// error, when the module cannot be loaded, has no plugin_run, or a call fails; 2 for a wrong
// command line. The module is never closed: a thread that made strings in it gives its heap back
// through the module's code when it ends, and the main thread's heap lasts until the process
// ends.
#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <iostream>
#include <string>
#include <thread>

namespace {

using runfn = int (*)(const char* path, char* out, std::size_t outsize);

// One call's report, or why there is none.
struct outcome {
  bool ok = false;
  std::string text;
};

outcome call(runfn run, const char* path) {
  std::array<char, 4096> buffer{};
  const int n = run(path, buffer.data(), buffer.size());
  if (n < 0) return {false, std::string("plugin_run cannot read ") + path};
  if (static_cast<std::size_t>(n) >= buffer.size()) {
    return {false, "plugin_run's report of " + std::to_string(n) + " bytes was cut short"};
  }
  return {true, std::string(buffer.data(), static_cast<std::size_t>(n))};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: host MODULE FILE\n";
    return 2;
  }
  void* module = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::cerr << "host: dlopen: " << ::dlerror() << "\n";
    return 1;
  }
  (void)::dlerror();
  void* symbol = ::dlsym(module, "plugin_run");
  if (symbol == nullptr) {
    const char* why = ::dlerror();
    std::cerr << "host: dlsym plugin_run: " << (why != nullptr ? why : "null") << "\n";
    return 1;
  }
  // POSIX has dlsym's object pointer name a function, so the conversion is well-defined there.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto run = reinterpret_cast<runfn>(symbol);

  outcome second;
  std::thread other([&] { second = call(run, argv[2]); });
  const outcome first = call(run, argv[2]);
  other.join();

  struct named {
    const char* who;
    const outcome& result;
  };
  int status = 0;
  for (const named& each : {named{"main thread", first}, named{"second thread", second}}) {
    if (each.result.ok) {
      std::cout << each.who << ":\n" << each.result.text;
    } else {
      std::cerr << "host: " << each.who << ": " << each.result.text << "\n";
      status = 1;
    }
  }
  return status;
}
