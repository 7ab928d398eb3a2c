// The metadata reader never crashes on any file content, and the path and
// base64 checks keep their promises on any text: a listed path is accepted
// exactly when it stays inside the output directory by a lexical reading done
// here independently, the status queries walk every directory from the output
// directory down and nothing outside it, each answer from the file system
// gives its own failure, and an accepted image value pads to whole quanta.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "tavo-pendrel/outputmetadata/outputmetadata.h"

namespace {

void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "output metadata property failed: check at line %d\n", line);
  std::abort();
}

const std::string kOutputDir = "/srv/render/out";

// Output directories as the render tool may report them: absolute, relative,
// untidy, the root, above the working directory, and empty (in place).
const char* const kOutputDirs[] = {"/srv/render/out", "_output", "./site//out/", "/", "../shared/out", ""};

// A path read lexically, without the code under test: "." and empty names
// dropped, ".." taking back the name before it (or kept at the front of a
// relative path, or dropped at the root).
struct LexicalPath {
  bool rooted = false;
  std::vector<std::string> names;

  static LexicalPath read(std::string_view text) {
    LexicalPath path;
    path.rooted = !text.empty() && text.front() == '/';
    std::size_t begin = 0;
    while (begin <= text.size()) {
      std::size_t end = text.find('/', begin);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view name = text.substr(begin, end - begin);
      begin = end + 1;
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (!path.names.empty() && path.names.back() != "..") {
          path.names.pop_back();
        } else if (!path.rooted) {
          path.names.emplace_back("..");
        }
        continue;
      }
      path.names.emplace_back(name);
    }
    return path;
  }

  std::string text() const {
    std::string out = rooted ? "/" : "";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "/" : "") + names[i];
    return out.empty() ? "." : out;
  }
};

// What a status query may answer.
enum class Answer { directory, regular, fifo, symlink, missing, denied };
constexpr Answer kFaults[] = {Answer::regular, Answer::fifo,    Answer::directory,
                              Answer::symlink, Answer::missing, Answer::denied};

common::Result<struct stat> answer(Answer kind) {
  struct stat status {};
  switch (kind) {
    case Answer::directory: status.st_mode = S_IFDIR | 0755; return status;
    case Answer::regular: status.st_mode = S_IFREG | 0644; return status;
    case Answer::fifo: status.st_mode = S_IFIFO | 0644; return status;
    case Answer::symlink: status.st_mode = S_IFLNK | 0777; return status;
    case Answer::missing: return common::Error::fromErrno(ENOENT, "lstat");
    case Answer::denied: return common::Error::fromErrno(EACCES, "lstat");
  }
  std::abort();
}

// Resolves `listed` under `outputDir` on a file system where every directory
// on the way is a directory and the final path a regular file, except that
// the path `faultPath` answers `fault`; checks the answer and the queries
// against the lexical reading.
void checkResolution(const std::string& outputDir, const std::string& listed,
                     const std::string& faultPath, Answer fault) {
  const LexicalPath base = LexicalPath::read(outputDir);
  const LexicalPath full = LexicalPath::read(outputDir.empty() ? listed : outputDir + "/" + listed);

  // The walk: the directories from the output directory down to the final
  // path's parent, or the output directory itself ("."), then the final path.
  const bool inside = full.rooted == base.rooted && full.names.size() >= base.names.size() &&
                      std::equal(base.names.begin(), base.names.end(), full.names.begin()) &&
                      (full.names.size() == base.names.size() ||
                       full.names[base.names.size()] != "..");
  std::vector<std::string> components;
  std::vector<std::string> walk;
  if (inside) {
    LexicalPath reached = base;
    const std::size_t depth = full.names.size() - base.names.size();
    if (depth <= 1) {
      components.emplace_back(".");
      walk.push_back(reached.text());
    }
    for (std::size_t i = base.names.size(); depth > 1 && i + 1 < full.names.size(); ++i) {
      components.push_back(full.names[i]);
      reached.names.push_back(full.names[i]);
      walk.push_back(reached.text());
    }
  }
  // Joining nothing to an empty output directory (in place) gives an empty
  // path, which no status query finds.
  const std::string fullText = outputDir.empty() && listed.empty() ? std::string() : full.text();
  auto answerFor = [&](const std::string& path) {
    if (path.empty()) return Answer::missing;
    if (path == faultPath) return fault;
    for (const auto& directory : walk) {
      if (path == directory) return Answer::directory;
    }
    return path == fullText ? Answer::regular : Answer::missing;
  };

  std::vector<std::string> queried;
  outputmetadata::osLstat = [&](const std::string& path) {
    queried.push_back(path);
    return answer(answerFor(path));
  };
  const auto resolved = outputmetadata::resolveLocalPath(outputDir, listed);
  const std::string message = resolved ? std::string() : resolved.error().message();

  if (!listed.empty() && listed.front() == '/') {
    check(message == "path cannot be absolute" && queried.empty());
    return;
  }
  if (!inside) {
    check(message == "path must be under output directory" && queried.empty());
    return;
  }
  // The walk stops at the first answer other than a directory.
  std::vector<std::string> expectedQueries;
  for (std::size_t i = 0; i < walk.size(); ++i) {
    expectedQueries.push_back(walk[i]);
    const std::string& component = components[i];
    switch (answerFor(walk[i])) {
      case Answer::directory: continue;
      case Answer::symlink: check(message == "path cannot contain a symlink: " + component); break;
      case Answer::missing: check(message == "path component does not exist: " + component); break;
      case Answer::denied: check(message == "cannot validate path component: " + component); break;
      default: check(message == "path component is not a directory: " + component); break;
    }
    check(queried == expectedQueries);
    return;
  }
  expectedQueries.push_back(fullText);
  check(queried == expectedQueries);
  switch (answerFor(fullText)) {
    case Answer::symlink: check(message == "cannot be a symlink"); return;
    case Answer::directory: check(message == "cannot be a directory"); return;
    case Answer::missing: check(message == "does not exist"); return;
    case Answer::denied:
      check(message.starts_with("could not inspect file: ") && resolved.error().systemErrno() == EACCES);
      return;
    default: break;
  }
  check(resolved.ok());
  // The answer names the file from inside the output directory.
  LexicalPath relative;
  relative.names.assign(full.names.begin() + static_cast<std::ptrdiff_t>(base.names.size()),
                        full.names.end());
  check(resolved.value() == relative.text());
}

// Every listed path against every output directory: first on a file system
// that answers as it should, then with a fault at each of the first and last
// two places the walk looks. Which fault follows from the text's length and
// the place, so that a saved input replays the same way.
void checkPath(const std::string& listed) {
  for (const char* outputDir : kOutputDirs) {
    checkResolution(outputDir, listed, "", Answer::directory);
    std::vector<std::string> places;
    outputmetadata::osLstat = [&](const std::string& path) -> common::Result<struct stat> {
      places.push_back(path);
      return answer(Answer::directory);
    };
    (void)outputmetadata::resolveLocalPath(outputDir, listed);
    if (places.size() > 4) places.erase(places.begin() + 2, places.end() - 2);
    for (std::size_t i = 0; i < places.size(); ++i) {
      const Answer fault = kFaults[(listed.size() + i) % std::size(kFaults)];
      checkResolution(outputDir, listed, places[i], fault);
    }
  }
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
  auto loaded = outputmetadata::newOutputMetadata(kOutputDir);
  if (!loaded) {
    check(loaded.error().message().starts_with("Error parsing JSON from .output_metadata.json: "));
    return;
  }
  check(loaded->found);
  for (const auto& listed : loaded->metadata.tavoEmailAttachments) checkPath(listed);
  for (const auto& listed : loaded->metadata.tavoOutputFiles) checkPath(listed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkReader(text);
  checkPath(text);
  checkImage(text);
  return 0;
}
