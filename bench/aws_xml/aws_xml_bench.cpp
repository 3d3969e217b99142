// The bounded parse of AWS answers against a plain pugixml parse of the same text: time and the
// peak of the parser's own allocations (the copy of the text and the tree), counted through
// pugixml's allocation hooks, which both parses use. The two parses of a case run in pairs, the one
// going first alternating, and each reports its median wall and CPU time.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "aws/xml.hpp"

namespace {

// Times two parsers on the same generated texts and measures how much memory each holds at its
// peak. The allocation hooks keep the running total and its high mark in these two globals, Once
// restarts the mark around each parse, and main gathers the rounds into one Run per parser and
// prints their medians. The counters are plain variables, so parses must run one at a time on one
// thread.
size_t live = 0, peak = 0;

// Each block carries its size in a header of 16 bytes, which keeps malloc's alignment.
constexpr size_t kHeader = 16;

// The size stored in front of the block lets Deallocate subtract the same amount later. Only the n
// requested bytes are counted, not the header.
void* Allocate(size_t n) {
  auto* p = static_cast<char*>(std::malloc(n + kHeader));
  if (!p) return nullptr;
  *reinterpret_cast<size_t*>(p) = n;
  live += n;
  peak = std::max(peak, live);
  return p + kHeader;
}

void Deallocate(void* q) {
  if (!q) return;
  char* p = static_cast<char*>(q) - kHeader;
  live -= *reinterpret_cast<size_t*>(p);
  std::free(p);
}

struct Run {
  std::vector<double> ms, cpu_ms;
  size_t peak = 0;
  bool parsed = false;
};

double ThreadCpuMs() {
  struct timespec t;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Takes a copy, so sorting leaves the caller's rounds in order. The list must not be empty; with
// an even count the upper middle value is taken, for example v[3] of six.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
void Once(Run& r, F parse) {
  // The mark restarts from what is already held, so subtracting base below leaves only what this
  // parse added.
  peak = live;
  const size_t base = live;
  const double cpu = ThreadCpuMs();
  auto start = std::chrono::steady_clock::now();
  r.parsed = parse();
  r.ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  r.cpu_ms.push_back(ThreadCpuMs() - cpu);
  r.peak = std::max(r.peak, peak - base);
}

std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string Realistic(size_t bytes) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DescribeInstanceTypeOfferingsResponse "
                    "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">\n    <requestId>r-1</requestId>\n"
                    "    <instanceTypeOfferingSet>\n";
  // The size is tested before each item is added, so the text ends somewhat above the requested
  // bytes; the 16 MiB case asks for 4096 less to stay under the cap.
  while (out.size() < bytes)
    out += "        <item>\n            <instanceType>m5.large</instanceType>\n            <locationType>"
           "availability-zone</locationType>\n            <location>eu-central-1a</location>\n        </item>\n";
  return out + "    </instanceTypeOfferingSet>\n</DescribeInstanceTypeOfferingsResponse>";
}

// The root counts as one of the n elements. With n = 3 and bytes = 20, two empty tags give 11
// characters, 5 spaces follow, and the closing tag brings the text to exactly 20.
std::string Empties(size_t n, size_t bytes) {
  std::string out = "<r>";
  for (size_t i = 1; i < n; ++i) out += "<a/>";
  // The test also keeps the unsigned subtraction from wrapping when the tags already fill the
  // size.
  if (out.size() + 4 < bytes) out += std::string(bytes - out.size() - 4, ' ');
  return out + "</r>";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  // Must precede the first parse, because Deallocate expects the header in front of every block it
  // is given.
  pugi::set_memory_management_functions(Allocate, Deallocate);
  const size_t cap = 16u << 20;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"realistic 1 MiB (offerings)", Realistic(1u << 20)},
      {"realistic 16 MiB (offerings)", Realistic(cap - 4096)},
      {"16 MiB at the node bound", Empties(aws::MaxXmlNodes(cap) - 16, cap)},
      {"16 MiB of <a/> (4 Mi elements)", Empties((cap - 8) / 4, cap - 1)},
  };
  std::printf("%d paired rounds; load average at start: %s\n", rounds, LoadAverage().c_str());
  std::printf("%-34s %10s | %9s %8s %8s %7s | %9s %8s %8s %7s\n", "answer", "bytes", "plain ms", "cpu ms", "peak MB",
              "x bytes", "bound ms", "cpu ms", "peak MB", "x bytes");
  for (const Case& c : cases) {
    // The document is local, so its release falls inside the timed call and live drops back before
    // the next run.
    auto plainParse = [&] {
      pugi::xml_document doc;
      return static_cast<bool>(doc.load_buffer(c.text.data(), c.text.size(),
                                               pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8));
    };
    auto boundedParse = [&] { return !aws::ParseXml(c.text).err; };
    Run plain, bounded;
    for (int i = 0; i < rounds; ++i) {
      if (i % 2 == 0) {
        Once(plain, plainParse);
        Once(bounded, boundedParse);
      } else {
        Once(bounded, boundedParse);
        Once(plain, plainParse);
      }
    }
    auto mb = [](size_t b) { return static_cast<double>(b) / (1 << 20); };
    auto x = [&](size_t b) { return static_cast<double>(b) / static_cast<double>(c.text.size()); };
    std::printf("%-34s %10zu | %9.1f %8.1f %8.1f %7.2f | %9.1f %8.1f %8.1f %7.2f%s\n", c.name, c.text.size(),
                Median(plain.ms), Median(plain.cpu_ms), mb(plain.peak), x(plain.peak), Median(bounded.ms),
                Median(bounded.cpu_ms), mb(bounded.peak), x(bounded.peak), bounded.parsed ? "" : "  (refused)");
  }
  std::printf("load average at end: %s\n", LoadAverage().c_str());
  return 0;
}
