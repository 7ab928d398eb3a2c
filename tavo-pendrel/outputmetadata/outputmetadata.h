#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "tavo-pendrel/logger.h"

// Reads and checks the metadata that a render may leave beside its output:
// how the host is to e-mail the result and which further files belong to it.
// Nothing here acts on the metadata; it only makes sure that the files it
// names stay inside the output directory before the output is copied away.
namespace outputmetadata {

// The name of the metadata file inside the render output directory.
inline constexpr std::string_view kMetadataFileName = ".output_metadata.json";

// The most of the metadata file that is read. Its images travel inside an
// e-mail, and mail servers commonly refuse e-mails far smaller than this;
// the cap keeps a huge file from taking the driver's memory and time.
inline constexpr std::size_t kMaxMetadataBytes = 64u << 20;

struct OutputMetadata {
  std::string tavoEmailSubject;
  std::string tavoEmailBodyHtml;
  std::string tavoEmailBodyText;
  std::vector<std::string> tavoEmailAttachments;       // relative to the output directory
  std::map<std::string, std::string> tavoEmailImages;  // name to base64 image data
  bool tavoEmailSuppressReportAttachment = false;
  bool tavoEmailSuppressScheduled = false;
  std::vector<std::string> tavoOutputFiles;  // relative to the output directory

  bool operator==(const OutputMetadata&) const = default;
};

struct LoadedMetadata {
  bool found = false;  // false: there is no metadata file, which is not an error
  OutputMetadata metadata;
};

// Replaceable file-system access, so tests can produce failures that a
// root-run test cannot provoke for real. Errors carry their errno.
using OpenFunction = std::function<common::Result<common::UniqueFd>(const std::string& path)>;
using LstatFunction = std::function<common::Result<struct stat>(const std::string& path)>;
// open for reading; default open(2) with O_CLOEXEC, O_NOCTTY and O_NONBLOCK,
// so that a named pipe does not wait for a writer
extern OpenFunction osOpen;
extern LstatFunction osLstat;  // status without following a final link; default lstat(2)

// Reads the first JSON value of `outputDir`/.output_metadata.json, which
// must end within its first kMaxMetadataBytes bytes. A missing file (or
// directory) gives found == false. Errors: "Error opening
// .output_metadata.json: ..." (also for anything but a regular file, which
// is never read) and "Error parsing JSON from .output_metadata.json: ..."
// (also for a value of the wrong JSON type, a read error, or a first value
// that goes on past the cap).
common::Result<LoadedMetadata> newOutputMetadata(const std::string& outputDir);

// Checks the image data and every listed file, logging each bad item as its
// own line, and fails with "Failed to validate output metadata" when any
// check failed. All checks run whatever the earlier ones found.
common::Status validate(const pendrel::Logger& logger, const std::string& outputDir,
                        const OutputMetadata& metadata);

// True when every value is base64 that padBase64String accepts; logs
// "Field KEY: invalid item NAME: REASON" for each one that is not.
bool validateBase64StringMap(const pendrel::Logger& logger,
                             const std::map<std::string, std::string>& values,
                             std::string_view key);

// Standard-alphabet base64, padded or not (decided by the length, line
// breaks counted), returned in its padded form. CR and LF are skipped by
// the decoder; the error names the offset of the first bad byte.
common::Result<std::string> padBase64String(std::string_view text);

// True when every path resolves; logs "Field KEY: invalid file PATH: REASON"
// for each one that does not, in list order.
bool validateLocalPaths(const pendrel::Logger& logger, const std::string& outputDir,
                        const std::vector<std::string>& paths, std::string_view key);

// `path` relative to `outputDir` when it names something other than a
// directory inside it, reached through directories only (no symbolic link
// anywhere below `outputDir`).
common::Result<std::string> resolveLocalPath(const std::string& outputDir,
                                             const std::string& path);

}  // namespace outputmetadata
