// The metadata reader never crashes on any file content, and the path and
// base64 checks keep their promises on any text: an accepted path stays
// inside the output directory, an accepted image value pads to whole quanta.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/lexical_path.h"
#include "tavo-pendrel/outputmetadata/outputmetadata.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::string kOutputDir = "/srv/render/out";

void checkPath(const std::string& listed) {
  namespace path = common::lexical_path;
  // Every status query answers "directory" for the walk and "regular file"
  // for the final path (unless that is the output directory itself), so
  // only the text decides.
  outputmetadata::osLstat = [&](const std::string& queried) -> common::Result<struct stat> {
    struct stat status {};
    const bool final = queried == path::join({kOutputDir, listed}) && queried != kOutputDir;
    status.st_mode = final ? S_IFREG : S_IFDIR;
    return status;
  };
  auto resolved = outputmetadata::resolveLocalPath(kOutputDir, listed);
  if (!resolved) return;
  const std::string& relative = resolved.value();
  check(!relative.empty() && relative.front() != '/');
  check(relative != ".." && !relative.starts_with("../"));
  check(path::join({kOutputDir, relative}) == path::join({kOutputDir, listed}));
  check(path::join({kOutputDir, relative}).starts_with(kOutputDir + "/"));
}

void checkImage(std::string_view value) {
  auto padded = outputmetadata::padBase64String(value);
  if (!padded) {
    check(padded.error().message().starts_with("illegal base64 data at input byte "));
    return;
  }
  check(padded.value().size() % 4 == 0);
  check(common::decodeBase64(padded.value()).ok());
}

void checkReader(std::string_view content) {
  outputmetadata::osOpen = [&](const std::string&) -> common::Result<common::UniqueFd> {
    common::UniqueFd file(memfd_create("metadata", MFD_CLOEXEC));
    if (!file.valid()) std::abort();
    check(::write(file.get(), content.data(), content.size()) ==
          static_cast<ssize_t>(content.size()));
    check(::lseek(file.get(), 0, SEEK_SET) == 0);
    return file;
  };
  auto loaded = outputmetadata::NewOutputMetadata(kOutputDir);
  if (!loaded) {
    check(loaded.error().message().starts_with("Error parsing JSON from .output_metadata.json: "));
    return;
  }
  check(loaded->found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkReader(text);
  checkPath(text);
  checkImage(text);
  return 0;
}
