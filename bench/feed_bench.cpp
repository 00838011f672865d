// The memory that reading an update feed takes, by the feed's shape: feed_bench [--mib N]
// Each feed of N MiB (10 by default, the feed cap) is read by read_feed in a child process of its
// own, and the child's peak resident size above what it had before is printed as a multiple of
// the feed's size, next to the baseline in the same run: a feed of the same size whose bytes are
// one long string (the notes), the cheapest shape a feed of that size can have. A real feed of a
// few KiB is read too.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/updater/updater.h"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string want = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(want, 0) == 0) return std::stol(line.substr(want.size()));
  return -1;
}

constexpr const char* kHead =
    R"({"version":"0.5.0","url":"https://example.invalid/p.deb","signature":"c2ln",)";

// A feed of about `size` bytes: the release's fields, then `key` holding `open`, copies of
// `item` separated by commas up to the size (at most `count` of them), and `close`.
std::string feed(size_t size, const char* key, const char* open, const std::string& item,
                 const char* close, size_t count = SIZE_MAX) {
  std::string s = kHead;
  s += std::string("\"") + key + "\":" + open;
  bool first = true;
  for (size_t n = 0; n < count && s.size() + item.size() + 8 < size; ++n) {
    if (!first) s += ',';
    s += item;
    first = false;
  }
  s += close;
  s += '}';
  return s;
}

// Distinct keys up to about `size`, at most `count` of them, each padded to `length` bytes.
std::string distinct_keys(size_t size, size_t count = SIZE_MAX, size_t length = 0) {
  std::string s = kHead;
  s += R"("x":{)";
  for (size_t i = 0; i < count && s.size() + length + 24 < size; ++i) {
    if (i) s += ',';
    std::string key = "k" + std::to_string(i);
    if (key.size() < length) key += std::string(length - key.size(), 'k');
    s += "\"" + key + "\":0";
  }
  s += "}}";
  return s;
}

struct Figures {
  double peak_mib = 0;  // above the child's resident size before the read
  double cpu_s = 0;
  std::string outcome;
};

// Reads the feed in a child and reports its peak and CPU time through a pipe.
Figures measure(const std::string& body) {
  int p[2];
  if (::pipe(p) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // Freed memory of the parent's would take the reader's first allocations unseen.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from the current size
    const long before = status_kib("VmRSS");
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_SELF, &r0);
    auto got = platform::read_feed(body, *platform::parse_semver("0.4.0"), "deb");
    ::getrusage(RUSAGE_SELF, &r1);
    const long peak = status_kib("VmHWM");
    const double cpu = double(r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) +
                       double(r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) / 1e6 +
                       double(r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
                       double(r1.ru_stime.tv_usec - r0.ru_stime.tv_usec) / 1e6;
    std::string outcome = got ? (*got ? "read" : "nothing newer") : "refused: " + got.error();
    const std::string line = std::to_string(double(peak - before) / 1024) + " " +
                             std::to_string(cpu) + " " + outcome.substr(0, 120);
    (void)!::write(p[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  Figures f;
  char* end = nullptr;
  f.peak_mib = std::strtod(out.c_str(), &end);
  f.cpu_s = std::strtod(end, &end);
  f.outcome = end && *end ? end + 1 : "no answer";
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double mib = 10;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atof(argv[i + 1]);
  const size_t size = size_t(mib * 1024 * 1024);
  std::string baseline_body = kHead;
  baseline_body += "\"notes\":\"" + std::string(size - baseline_body.size() - 12, 'n') + "\"}";

  struct Shape {
    const char* name;
    std::string body;
  };
  std::vector<Shape> shapes;
  shapes.push_back({"one long string (baseline)", std::move(baseline_body)});
  shapes.push_back({"[{},{},...]", feed(size, "x", "[", "{}", "]")});
  shapes.push_back({"[\"\",\"\",...]", feed(size, "x", "[", "\"\"", "]")});
  shapes.push_back({"[0,0,...]", feed(size, "x", "[", "0", "]")});
  shapes.push_back({"[[],[],...]", feed(size, "x", "[", "[]", "]")});
  shapes.push_back({"{\"k0\":0,\"k1\":0,...}", distinct_keys(size)});
  // As many values as a feed may hold, each as long as the size allows.
  const size_t room = platform::kFeedValues - 8;
  const size_t length = size / room - 8;
  shapes.push_back({"long strings, to the bound",
                    feed(size, "x", "[", "\"" + std::string(length, 's') + "\"", "]", room)});
  shapes.push_back({"long keys, to the bound", distinct_keys(size, room / 2, length)});
  std::string real = kHead;
  real +=
      R"("notes":")" + std::string(2000, 'n') +
      R"(","pub_date":"2026-01-01T00:00:00Z","platforms":{"linux-x86_64-deb":{"url":"https://example.invalid/p.deb","signature":"c2ln"}}})";

  std::printf("feed of %.1f MiB; peak resident size above the reader's start\n", mib);
  Figures base;
  for (const auto& s : shapes) {
    const Figures f = measure(s.body);
    if (&s == &shapes.front()) base = f;
    const double of_size = f.peak_mib / (double(s.body.size()) / (1024 * 1024));
    std::printf("  %-28s %8.1f MiB  %6.2fx its size  %6.2fx baseline  cpu %.3f s  %s\n", s.name,
                f.peak_mib, of_size, base.peak_mib > 0 ? f.peak_mib / base.peak_mib : 0.0, f.cpu_s,
                f.outcome.c_str());
  }
  const Figures r = measure(real);
  std::printf("a real feed of %zu bytes: peak %.2f MiB, %s\n", real.size(), r.peak_mib,
              r.outcome.c_str());
  return 0;
}
