/*
 * Loads the metadata file a render leaves in its output directory and checks the files and image
 * data it names. newOutputMetadata opens the file through the replaceable osOpen, refuses anything
 * but a regular file, and parses it through DescriptorBuffer, which caps how many bytes the JSON
 * reader can see. readRecord then copies the recognised keys into an OutputMetadata with the
 * readText, readFlag, readTextList and readTextMap helpers. validate is meant to run on that
 * record afterwards: it checks the images with padBase64String and both path lists with
 * resolveLocalPath, which walks each path one directory at a time through the replaceable osLstat.
 */
#include "tavo-pendrel/outputmetadata/outputmetadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "common/base64.h"
#include "common/lexical_path.h"

namespace outputmetadata {

namespace {

using Json = nlohmann::ordered_json;
namespace path = common::lexical_path;

// Retries on EINTR. Any other failure keeps its errno, which newOutputMetadata needs to tell a
// missing file (ENOENT) from a real error.
common::Result<common::UniqueFd> openForReading(const std::string& filePath) {
  int fd;
  do {
    // O_NONBLOCK: opening a named pipe must not wait for a writer.
    fd = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return common::Error::fromErrno(errno, "open " + filePath);
  return common::UniqueFd(fd);
}

// Keeps errno in the error, because resolveLocalPath treats ENOENT apart from other failures.
common::Result<struct stat> lstatPath(const std::string& filePath) {
  struct stat status {};
  if (::lstat(filePath.c_str(), &status) != 0) {
    return common::Error::fromErrno(errno, "lstat " + filePath);
  }
  return status;
}

std::string_view typeName(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a named pipe";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "of an unknown type";
  }
}

// Only a regular file is read: a named pipe could keep the driver waiting
// for its writer, and a device could be read without end.
common::Status checkRegularFile(int fd, const std::string& filePath) {
  struct stat status {};
  // fstat runs on the opened descriptor, not on the path, so the check applies to the very file
  // that will be read.
  if (::fstat(fd, &status) != 0) return common::Error::fromErrno(errno, "stat " + filePath);
  if (S_ISREG(status.st_mode)) return {};
  return common::Error("open " + filePath + ": " + std::string(typeName(status.st_mode)) +
                       ", not a regular file");
}

// Whole mebibytes print as MiB, so kMaxMetadataBytes (64 << 20) gives "64 MiB", while 1000 gives
// "1000 bytes".
std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1u << 20;
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// Reads a descriptor on demand, so the JSON reader takes only the bytes up
// to the end of the first value (plus one buffer) and whatever follows in a
// large file stays unread. It hands out no more than `limit` bytes: a
// reader that asks for more meets the end of input, and `exceeded` tells.
class DescriptorBuffer final : public std::streambuf {
 public:
  DescriptorBuffer(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}
  int readErrno() const noexcept { return readErrno_; }
  bool exceeded() const noexcept { return exceeded_; }

 protected:
  // Trace with limit 10: the first read asks for 11 bytes. If it gets all 11, read_ becomes 11 and
  // only 10 are handed out; the next call finds read_ > limit_ and flags exceeded. A 10-byte file
  // instead hands out 10, then asks for 1 and gets 0, which is a plain end of input.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (read_ > limit_) {
      exceeded_ = true;
      return traits_type::eof();
    }
    // One byte past the limit, kept back, tells that there is more.
    const std::size_t room = std::min(sizeof buffer_, limit_ + 1 - read_);
    ssize_t got;
    do {
      got = ::read(fd_, buffer_, room);
    } while (got < 0 && errno == EINTR);
    // Both a failed read and end of file look like early end of input to the parser. Only
    // readErrno_ tells the two apart afterwards.
    if (got < 0) readErrno_ = errno;
    if (got <= 0) return traits_type::eof();
    read_ += static_cast<std::size_t>(got);
    std::size_t handedOut = static_cast<std::size_t>(got);
    // read_ passes limit_ only in the call that pulled the kept-back byte, so that byte is dropped
    // from what the parser sees. If it was the only byte read, the input ends at once.
    if (read_ > limit_ && --handedOut == 0) {
      exceeded_ = true;
      return traits_type::eof();
    }
    setg(buffer_, buffer_, buffer_ + handedOut);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  std::size_t limit_;
  std::size_t read_ = 0;  // from the descriptor, the byte kept back included
  int readErrno_ = 0;
  bool exceeded_ = false;
  // Together with the limit, the buffer size bounds how far past the first JSON value the
  // descriptor is read.
  char buffer_[8192];
};

// found.type_name() is the JSON library's own name for the value's type, such as "number" or
// "array".
common::Error typeError(std::string_view key, std::string_view expected, const Json& found) {
  return common::Error("cannot read " + std::string(key) + ": expected " + std::string(expected) +
                       ", found " + found.type_name());
}

// A JSON null leaves a text or flag as it was and empties a list or map;
// null items inside a list or map become empty texts.
common::Status readText(const Json& value, std::string_view key, std::string& field) {
  if (value.is_null()) return {};
  if (!value.is_string()) return typeError(key, "a string", value);
  // The field is overwritten, so when a key repeats, the last occurrence wins.
  field = value.get<std::string>();
  return {};
}

common::Status readFlag(const Json& value, std::string_view key, bool& field) {
  if (value.is_null()) return {};
  if (!value.is_boolean()) return typeError(key, "a boolean", value);
  field = value.get<bool>();
  return {};
}

common::Status readTextList(const Json& value, std::string_view key,
                            std::vector<std::string>& field) {
  if (value.is_null()) {
    field.clear();
    return {};
  }
  if (!value.is_array()) return typeError(key, "a list of strings", value);
  // The list is built aside, so a bad item returns an error and leaves the field as it was.
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const Json& item : value) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return typeError(key, "a list of strings", item);
    }
  }
  // A repeated key replaces the whole list, unlike readTextMap, which merges.
  field = std::move(items);
  return {};
}

common::Status readTextMap(const Json& value, std::string_view key,
                           std::map<std::string, std::string>& field) {
  if (value.is_null()) {
    field.clear();
    return {};
  }
  // An error part-way through leaves the earlier items inserted. newOutputMetadata then returns
  // only the error, so that partial map is never used.
  if (!value.is_object()) return typeError(key, "an object of strings", value);
  // A repeated key adds to the map that an earlier occurrence filled.
  for (const auto& [name, item] : value.items()) {
    if (item.is_null()) {
      field.insert_or_assign(name, std::string());
    } else if (item.is_string()) {
      field.insert_or_assign(name, item.get<std::string>());
    } else {
      return typeError(key, "an object of strings", item);
    }
  }
  return {};
}

// Only A–Z are folded. Every other byte, UTF-8 included, must match exactly.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Keys are matched without regard to case; as no two known keys differ by
// case alone, the first case-insensitive match is also the exact one.
// Unknown keys are ignored, and a later key overrides an earlier one.
common::Status readRecord(const Json& document, OutputMetadata& metadata) {
  // A JSON null yields a default record, and newOutputMetadata still reports found as true.
  if (document.is_null()) return {};
  if (!document.is_object()) {
    return common::Error(std::string("cannot read the output metadata from a JSON ") +
                         document.type_name());
  }
  for (const auto& [key, value] : document.items()) {
    const auto is = [&key = key](std::string_view known) { return equalIgnoringAsciiCase(key, known); };
    // A default Status counts as success, so an unknown key falls through the check below without
    // error.
    common::Status read;
    if (is("tavo_email_subject")) {
      read = readText(value, key, metadata.tavoEmailSubject);
    } else if (is("tavo_email_body_html")) {
      read = readText(value, key, metadata.tavoEmailBodyHtml);
    } else if (is("tavo_email_body_text")) {
      read = readText(value, key, metadata.tavoEmailBodyText);
    } else if (is("tavo_email_attachments")) {
      read = readTextList(value, key, metadata.tavoEmailAttachments);
    } else if (is("tavo_email_images")) {
      read = readTextMap(value, key, metadata.tavoEmailImages);
    } else if (is("tavo_email_suppress_report_attachment")) {
      read = readFlag(value, key, metadata.tavoEmailSuppressReportAttachment);
    } else if (is("tavo_email_suppress_scheduled")) {
      read = readFlag(value, key, metadata.tavoEmailSuppressScheduled);
    } else if (is("tavo_output_files")) {
      read = readTextList(value, key, metadata.tavoOutputFiles);
    }
    // The first bad key stops reading, and the error names the key as the file spelled it.
    if (!read) return std::move(read).error();
  }
  return {};
}

}  // namespace

// These are the defaults. Tests swap them to inject failures, and every load and path check goes
// through them.
OpenFunction osOpen = openForReading;
LstatFunction osLstat = lstatPath;

common::Result<LoadedMetadata> newOutputMetadata(const std::string& outputDir) {
  const std::string fileName(kMetadataFileName);
  const std::string filePath = path::join({outputDir, fileName});
  auto opened = osOpen(filePath);
  if (!opened) {
    const common::Error& cause = opened.error();
    // ENOENT also arises when outputDir itself is missing. Both cases count as "no metadata", not
    // as an error.
    if (cause.systemErrno() == ENOENT) return LoadedMetadata{};
    return common::Error::wrap("Error opening " + fileName + ": ", cause);
  }
  common::UniqueFd file = std::move(opened).value();
  if (common::Status regular = checkRegularFile(file.get(), filePath); !regular) {
    return common::Error::wrap("Error opening " + fileName + ": ", std::move(regular).error());
  }

  // The cap is applied per load. The buffer must outlive the stream that reads from it.
  DescriptorBuffer buffer(file.get(), kMaxMetadataBytes);
  std::istream input(&buffer);
  Json document;
  try {
    // The stream form reads one value and leaves whatever follows it.
    input >> document;
  } catch (const Json::exception& error) {
    // Starts from the parser's message. A read error or the size cap both reach the parser as an
    // early end of input, so they replace that message, with a read error taking precedence.
    common::Error cause(error.what());
    if (buffer.readErrno() != 0) {
      cause = common::Error::fromErrno(buffer.readErrno(), "read " + fileName);
    } else if (buffer.exceeded()) {
      cause = common::Error("read " + fileName + ": larger than " + sizeText(kMaxMetadataBytes) +
                            ", the most the output metadata may hold");
    }
    return common::Error::wrap("Error parsing JSON from " + fileName + ": ", std::move(cause));
  }
  // found is true from here on, even for an empty object or null.
  LoadedMetadata loaded{true, {}};
  if (auto read = readRecord(document, loaded.metadata); !read) {
    return common::Error::wrap("Error parsing JSON from " + fileName + ": ",
                               std::move(read).error());
  }
  return loaded;
}

common::Status validate(const pendrel::Logger& logger, const std::string& outputDir,
                        const OutputMetadata& metadata) {
  logger.printf("Validating output metadata...");
  // Every check runs, so that one render's log lists every bad item at once.
  bool valid = validateBase64StringMap(logger, metadata.tavoEmailImages, "tavo_email_images");
  // The &= operator does not short-circuit, so every check still runs after one has failed.
  valid &= validateLocalPaths(logger, outputDir, metadata.tavoEmailAttachments,
                              "tavo_email_attachments");
  valid &= validateLocalPaths(logger, outputDir, metadata.tavoOutputFiles, "tavo_output_files");
  if (!valid) return common::Error("Failed to validate output metadata");
  logger.printf("Successfully validated output metadata");
  return {};
}

bool validateBase64StringMap(const pendrel::Logger& logger,
                             const std::map<std::string, std::string>& values,
                             std::string_view key) {
  bool valid = true;
  for (const auto& [name, value] : values) {
    // Only success matters here, so the padded string is discarded.
    if (auto padded = padBase64String(value); !padded) {
      logger.printf("Field {}: invalid item {}: {}", key, name, padded.error().message());
      valid = false;
    }
  }
  return valid;
}

// A length that is not a multiple of 4 is decoded unpadded and then re-encoded, so "YQ" decodes to
// one byte and comes back as "YQ==". A length that is a multiple of 4 must be validly padded and
// is returned unchanged.
common::Result<std::string> padBase64String(std::string_view text) {
  if (text.size() % 4 != 0) {
    auto decoded = common::decodeBase64(text, common::Base64Padding::none);
    if (!decoded) return std::move(decoded).error();
    return common::encodeBase64(decoded.value());
  }
  auto decoded = common::decodeBase64(text, common::Base64Padding::required);
  if (!decoded) return std::move(decoded).error();
  return std::string(text);
}

bool validateLocalPaths(const pendrel::Logger& logger, const std::string& outputDir,
                        const std::vector<std::string>& paths, std::string_view key) {
  bool valid = true;
  for (const std::string& listed : paths) {
    if (auto resolved = resolveLocalPath(outputDir, listed); !resolved) {
      logger.printf("Field {}: invalid file {}: {}", key, listed, resolved.error().message());
      valid = false;
    }
  }
  return valid;
}

common::Result<std::string> resolveLocalPath(const std::string& outputDir,
                                             const std::string& listed) {
  // A leading slash is refused outright, before any joining or lexical resolution.
  if (!listed.empty() && listed.front() == '/') return common::Error("path cannot be absolute");
  const std::string fullPath = path::join({outputDir, listed});
  // The comparison is lexical, so "sub/../../x" becomes "../x" and is refused below. A name like
  // "..x" passes, because only ".." itself or a "../" prefix counts as leaving the directory.
  auto relative = path::relative(outputDir, fullPath);
  if (!relative) return std::move(relative).error();
  const std::string& relativePath = relative.value();
  if (relativePath.empty() || relativePath == ".." || relativePath.starts_with("../")) {
    return common::Error("path must be under output directory");
  }

  // Every directory on the way down must be a real directory: a link could
  // lead anywhere, also out of the output directory.
  const std::string directory = path::dir(relativePath);
  std::string reached = outputDir;
  size_t begin = 0;
  // Using <= lets the last component, the one after the final slash, be checked too. For "a/b",
  // begin moves 0, 2, 4 and stops, after checking "a" and "b".
  while (begin <= directory.size()) {
    size_t end = directory.find('/', begin);
    if (end == std::string::npos) end = directory.size();
    const std::string component = directory.substr(begin, end - begin);
    begin = end + 1;
    // reached grows by one component per pass, so each lstat checks one more prefix below
    // outputDir.
    reached = path::join({reached, component});
    auto status = osLstat(reached);
    if (!status) {
      if (status.error().systemErrno() == ENOENT) {
        return common::Error("path component does not exist: " + component);
      }
      // Errors other than ENOENT give only the component's name, not the underlying cause.
      return common::Error("cannot validate path component: " + component);
    }
    if (S_ISLNK(status->st_mode)) {
      return common::Error("path cannot contain a symlink: " + component);
    }
    if (!S_ISDIR(status->st_mode)) {
      return common::Error("path component is not a directory: " + component);
    }
  }

  // lstat does not follow a final link, so a link is refused as such rather than judged by its
  // target.
  auto status = osLstat(fullPath);
  if (!status) {
    if (status.error().systemErrno() == ENOENT) return common::Error("does not exist");
    return common::Error::wrap("could not inspect file: ", std::move(status).error());
  }
  if (S_ISLNK(status->st_mode)) return common::Error("cannot be a symlink");
  if (S_ISDIR(status->st_mode)) return common::Error("cannot be a directory");
  // Returns the lexically resolved relative path, not fullPath.
  return relative;
}

}  // namespace outputmetadata
