// Times the site scheme's own work for a set of files: the answer to each request (file read and
// answer build) one after another; the same answers handed to the blocking pool, as the scheme
// handler does, with the time the handing over costs the calling thread; as a baseline for that,
// the same answers on a thread started per request; and as a baseline for the reads a plain read
// of each file into a fresh buffer of its size. Prints one JSON line with the times of each round;
// site_scheme_bench.mjs sets them against the page's load times.
//
//   site_answer_bench SITE_FOLDER ROUNDS IN_FLIGHT URL_PATH...
//
// IN_FLIGHT bounds the threads running at once, as the page bounds its loads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <semaphore>
#include <string>
#include <vector>

#include "platform/base/json.h"
#include "platform/base/unique_fd.h"
#include "platform/runtime/runtime.h"
#include "protocol/site.h"
#include "protocol/site_answer.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What a plain server does for a file: one read into a fresh buffer of its size.
size_t plain_read(const std::string& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return 0;
  size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<char[]> buf(new char[size]);
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd.get(), buf.get() + got, size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The answer's body size; exits on anything but a served file, so a wrong path cannot pass for
// a fast one.
size_t answer_size(const obx::Site& site, const std::string& uri) {
  obx::SiteAnswer answer = obx::answer_site_request(site, "GET", uri);
  if (answer.status != 200) {
    std::fprintf(stderr, "%s answered %d\n", uri.c_str(), answer.status);
    std::exit(1);
  }
  return answer.body.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::atoi(argv[2]) < 1 || std::atoi(argv[3]) < 1) {
    std::fprintf(stderr, "usage: %s SITE_FOLDER ROUNDS IN_FLIGHT URL_PATH...\n", argv[0]);
    return 2;
  }
  obx::Site site;
  site.root = argv[1];
  int rounds = std::atoi(argv[2]);
  std::ptrdiff_t in_flight = std::atoi(argv[3]);
  std::vector<std::string> uris;
  std::vector<std::string> files;
  for (int i = 4; i < argc; ++i) {
    uris.push_back(std::string("ombrix://localhost") + argv[i]);
    files.push_back(site.root.string() + argv[i]);
  }

  platform::Json out;
  out["paths"] = uris.size();
  size_t bytes = 0;
  for (const auto& uri : uris) bytes += answer_size(site, uri);  // also warms the page cache
  out["bytes"] = bytes;

  auto answer_ms = platform::Json::array();
  auto threaded_ms = platform::Json::array();
  auto plain_ms = platform::Json::array();
  auto spawn_ms = platform::Json::array();
  auto pooled_ms = platform::Json::array();
  auto submit_ms = platform::Json::array();
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    size_t got = 0;
    for (const auto& file : files) got += plain_read(file);
    plain_ms.push_back(ms_since(start));
    if (got != bytes) {
      std::fprintf(stderr, "plain reads gave %zu bytes, answers %zu\n", got, bytes);
      return 1;
    }

    start = Clock::now();
    for (const auto& uri : uris) answer_size(site, uri);
    answer_ms.push_back(ms_since(start));

    // A thread started per request; the starts alone are what the calling thread (the web
    // view's main thread) pays.
    auto left = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(uris.size()));
    auto slots = std::make_shared<std::counting_semaphore<>>(in_flight);
    double spawning = 0;
    start = Clock::now();
    for (const auto& uri : uris) {
      slots->acquire();
      auto spawn_start = Clock::now();
      auto started = platform::spawn_thread([&site, &uri, left, slots] {
        answer_size(site, uri);
        slots->release();
        left->count_down();
      });
      spawning += ms_since(spawn_start);
      if (!started) {
        std::fprintf(stderr, "cannot start a thread\n");
        std::exit(1);  // not return: started threads still use this frame
      }
    }
    left->wait();
    threaded_ms.push_back(ms_since(start));
    spawn_ms.push_back(spawning);

    // As the scheme handler does: each request handed to the blocking pool.
    left = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(uris.size()));
    double submitting = 0;
    start = Clock::now();
    for (const auto& uri : uris) {
      slots->acquire();
      auto submit_start = Clock::now();
      platform::submit_blocking([&site, &uri, left, slots] {
        answer_size(site, uri);
        slots->release();
        left->count_down();
      });
      submitting += ms_since(submit_start);
    }
    left->wait();
    pooled_ms.push_back(ms_since(start));
    submit_ms.push_back(submitting);
  }
  out["answer_ms"] = answer_ms;
  out["threaded_ms"] = threaded_ms;
  out["plain_read_ms"] = plain_ms;
  out["spawn_ms"] = spawn_ms;
  out["pooled_ms"] = pooled_ms;
  out["submit_ms"] = submit_ms;
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
