// The package download, kept at a lowest rate, and its signature check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/http/http_client.h"
#include "platform/updater/minisign.h"
#include "platform/updater/updater.h"
#include "platform/updater/updater_parts.h"

namespace platform {

namespace fs = std::filesystem;
using namespace updater_parts;

namespace {

// No overall limit for a package: a large one on a slow line may take long, but it must keep
// moving at some lowest rate.
HttpOptions download_options(const UpdaterConfig& config) {
  HttpOptions o = http_options(config);
  o.lowest_rate = config.limits.lowest_rate;
  o.rate_window = config.limits.rate_window;
  return o;
}

}  // namespace

Result<Package> download_update(const UpdaterConfig& config, const Release& release) {
  auto folder = make_private_folder();
  if (!folder) return fail("failed to create temporary directory");
  Package package;
  package.folder_ = *folder;
  const std::string ext = config.bundle_type == "deb" || config.bundle_type == "rpm"
                              ? config.bundle_type
                              : std::string("bin");
  package.file_ = *folder / ("package." + ext);
  UniqueFd fd(::open(package.file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(errno_text(errno));

  // A key or signature that cannot be read, or that belong to different keys, fail before any
  // byte of the package is asked for.
  auto key = read_minisign_key(config.pubkey);
  if (!key) return std::move(key).take_error();
  auto sig = read_minisign_signature(release.signature);
  if (!sig) return std::move(sig).take_error();
  if (auto same = check_minisign_key_id(*key, *sig); !same) return std::move(same).take_error();

  HttpClient client(download_options(config));
  HttpRequest request;
  request.url = release.url;
  request.headers.push_back({"Accept", "application/octet-stream"});
  auto response = http_request(client, std::move(request));
  if (!response) return std::move(response).take_error();
  const long status = response->status();
  if (status < 200 || status > 299) {
    std::string reason = usual_reason(status);
    if (reason.empty()) reason = response->reason();
    return fail("Download request failed with status: " + std::to_string(status) +
                (reason.empty() ? "" : " " + reason));
  }
  if (auto length = response->header("Content-Length")) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(length->c_str(), &end, 10);
    if (end && *end == '\0' && n > kPackageCap)
      return fail("the update package is larger than " + std::to_string(kPackageCap) + " bytes");
  }
  const int out = fd.get();
  auto read = read_body_into(*response, kPackageCap,
                             [&](std::string_view piece) { return write_all(out, piece); });
  if (!read) return std::move(read).take_error();
  if (::fsync(out) != 0) return fail(errno_text(errno));
  fd.reset();

  // The person's own programs can change the file; the sealed copy nobody can. The check and
  // every step after it read that copy.
  if (auto sealed = package.seal(); !sealed) return std::move(sealed).take_error();
  if (sig->prehashed) {
    if (auto v = verify_minisign_prehashed(*key, *sig, package.blake2b_); !v)
      return std::move(v).take_error();
  } else {
    Mapped whole(package.sealed_.get());
    if (!whole.ok()) return fail("cannot read the sealed package");
    if (auto v = verify_minisign(*key, *sig, whole.bytes()); !v) return std::move(v).take_error();
  }
  if (auto v = check_signed_version(sig->trusted_comment, release.version); !v)
    return std::move(v).take_error();
  return package;
}

}  // namespace platform
