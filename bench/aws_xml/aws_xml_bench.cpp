// The bounded parse of AWS answers against a plain pugixml parse of the same text: time and the
// peak of the parser's own allocations (the copy of the text and the tree), counted through
// pugixml's allocation hooks, which both parses use.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "aws/xml.hpp"

namespace {

size_t live = 0, peak = 0;

// Each block carries its size in a header of 16 bytes, which keeps malloc's alignment.
constexpr size_t kHeader = 16;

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
  double ms = 0;
  size_t peak = 0;
  bool parsed = false;
};

template <typename F>
Run Measure(int rounds, F parse) {
  std::vector<double> times;
  Run r;
  for (int i = 0; i < rounds; ++i) {
    peak = live;
    const size_t base = live;
    auto start = std::chrono::steady_clock::now();
    r.parsed = parse();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    r.peak = peak - base;
  }
  std::sort(times.begin(), times.end());
  r.ms = times[times.size() / 2];
  return r;
}

std::string Realistic(size_t bytes) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DescribeInstanceTypeOfferingsResponse "
                    "xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">\n    <requestId>r-1</requestId>\n"
                    "    <instanceTypeOfferingSet>\n";
  while (out.size() < bytes)
    out += "        <item>\n            <instanceType>m5.large</instanceType>\n            <locationType>"
           "availability-zone</locationType>\n            <location>eu-central-1a</location>\n        </item>\n";
  return out + "    </instanceTypeOfferingSet>\n</DescribeInstanceTypeOfferingsResponse>";
}

std::string Empties(size_t n, size_t bytes) {
  std::string out = "<r>";
  for (size_t i = 1; i < n; ++i) out += "<a/>";
  if (out.size() + 4 < bytes) out += std::string(bytes - out.size() - 4, ' ');
  return out + "</r>";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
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
  std::printf("%-34s %10s | %10s %9s %7s | %10s %9s %7s\n", "answer", "bytes", "plain ms", "peak MB", "x bytes",
              "bounded ms", "peak MB", "x bytes");
  for (const Case& c : cases) {
    Run plain = Measure(rounds, [&] {
      pugi::xml_document doc;
      return static_cast<bool>(doc.load_buffer(c.text.data(), c.text.size(),
                                               pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8));
    });
    Run bounded = Measure(rounds, [&] { return !aws::ParseXml(c.text).err; });
    auto mb = [](size_t b) { return static_cast<double>(b) / (1 << 20); };
    auto x = [&](size_t b) { return static_cast<double>(b) / static_cast<double>(c.text.size()); };
    std::printf("%-34s %10zu | %10.1f %9.1f %7.2f | %10.1f %9.1f %7.2f%s\n", c.name, c.text.size(), plain.ms,
                mb(plain.peak), x(plain.peak), bounded.ms, mb(bounded.peak), x(bounded.peak),
                bounded.parsed ? "" : "  (refused)");
  }
  return 0;
}
