// headercheck.cpp - the installed headers, and every template in them, compiled with the
// warnings a user may turn on: -Wconversion, -Wsign-conversion, -Wshadow and, with g++,
// -Wuseless-cast. Nothing here runs; the build fails when a header warns.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "gcheap.h"
#include "gcstring.h"
#include "gcstringtrace.h"
#if defined(LINEPAIR_HAVE_FMT)
#include "gcstringfmt.h"
#endif

// Puts the string class through its constructors, assignments, joins, searches, comparisons,
// hashing, stream functions and indexing in one body, since a template's body is checked in full
// only once it is instantiated. Argument types vary from call to call to reach different
// overloads, and results are summed into r or cast to void so that they count as used.
std::size_t headercheck(const gcstring& s, const std::string& t, std::istream& in,
                        std::ostream& out) {
  gcinit(5000, 12000);
  gcstring a(t);
  gcstring b{std::string_view(t)};
  (void)(a = std::string_view(t));
  (void)(a = "x");
  (void)(a = b);
  const gcstring held = a.share(b);
  gcstring moved(t);
  a = std::move(moved);
  b.clear();
  a.swap(b);
  a += b;
  a += "x";
  a += std::string_view(t);
  a += 'c';
  gcstring joined = a + std::string_view(t) + t + 'c';
  // With the view, string or character on the left, a member operator+ of gcstring could not be
  // chosen.
  joined = std::string_view(t) + a;
  joined = t + a;
  joined = 'c' + a;
  joined = gcconcat(a, "x", 'c', std::string_view(t), t, held);
  std::vector<gcstring> sorted{a, b, joined};
  // std::ranges::sort demands a total order through its constraints, so all six comparison
  // operators must compile, not just <.
  std::ranges::sort(sorted);
  in >> a;
  getline(in, a);
  getline(in, a, ';');
  out << a;
  writeline(out, b);
  std::size_t r = s.find(t) + s.find("x") + s.find(a) + s.find('c', 1) + s.rfind(t) +
                  s.rfind("x", 2) + s.rfind(a) + s.rfind('c');
  r += static_cast<std::size_t>(s.starts_with(a) || s.starts_with('c') || s.ends_with("z") ||
                                s.ends_with('z') || s.contains(t) || s.contains('q'));
  r += static_cast<std::size_t>((s == t) || (t == s) || (s < "q") || (s == a) ||
                                (std::string_view(t) <= s));
  r += gcstringhash{}(s) + gcstringhash{}("x") + gcstringhash{}(t) + std::hash<gcstring>{}(s);
  // Lookup by a literal without building a key needs a transparent hash as well as
  // std::equal_to<>.
  std::unordered_map<gcstring, int, gcstringhash, std::equal_to<>> map;
  r += map.count("x");
  r += s.size() + s.length() + s.view().size() + s.str().size() + s.substr(1, 2).size();
  r += static_cast<std::size_t>(s.at(0) + s.front() + s.back() + s[3] + s.compare(a) +
                                s.compare("x") + *s.begin() + *s.c_str() + *s.data());
  r += static_cast<std::size_t>(s.empty());
  // Index values a narrower parameter would change: cut to 16 bits, 70000 becomes 4464.
  const long long wide = -1;
  const std::size_t huge = 70000;
  r += static_cast<std::size_t>(s[wide] + s[huge] + s[std::uint16_t{2}] + s[-1] + s[2U]);
  // Where char is signed, adding c directly would be a sign conversion; through unsigned char, -1
  // adds 255.
  for (const char c : s) r += static_cast<unsigned char>(c);
#if defined(LINEPAIR_HAVE_FMT)
  r += fmt::format("{:>4}", s).size();
#endif
  (void)gcsetexhaustion(gcexhaustion::throwing);
  return r + gcheldcells() + gcstate().used + sorted.size() + joined.size();
}
