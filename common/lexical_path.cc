/*
 * Cleans a path by scanning the text once and writing the kept elements into a fresh string. join,
 * dir and relative all normalize through clean before or after their own work.
 */
#include "common/lexical_path.h"

namespace common::lexical_path {

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // Length of `out` that ".." may not backtrack into: the root, or a run of
  // leading ".." elements of a relative path.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    // Repeated and trailing slashes are skipped; a separator is written before each kept name
    // instead.
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Example: "a/../../b" pops "a" to empty, then keeps ".." with dotdot 2, giving "../b".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raising the floor stops a later ".." from erasing this one.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  // Happens for inputs such as "a/.." or "./".
  if (out.empty()) return ".";
  return out;
}

std::string join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(element);
    any = true;
  }
  if (!any) return "";
  return clean(joined);
}

std::string dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" cleans to "/" rather than to ".".
  return clean(path.substr(0, slash + 1));
}

common::Result<std::string> relative(std::string_view basePath, std::string_view targetPath) {
  std::string base = clean(basePath);
  const std::string target = clean(targetPath);
  if (target == base) return std::string(".");
  // An empty base shares no leading element with any target, so the whole target is returned
  // below.
  if (base == ".") base.clear();
  const auto cannot = [&] {
    return common::Error("cannot make " + std::string(targetPath) + " relative to " +
                         std::string(basePath));
  };
  const bool baseRooted = !base.empty() && base.front() == '/';
  const bool targetRooted = !target.empty() && target.front() == '/';
  if (baseRooted != targetRooted) return cannot();

  // Skip the leading elements that both share.
  const size_t baseLength = base.size();
  const size_t targetLength = target.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < baseLength && base[bi] != '/') ++bi;
    while (ti < targetLength && target[ti] != '/') ++ti;
    if (std::string_view(target).substr(t0, ti - t0) !=
        std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < baseLength) ++bi;
    if (ti < targetLength) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // A ".." left in base cannot be reversed without knowing the name it climbs out of, as in base
  // "../a" with target "b".
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  // Example: base "a/b", target "a/c/d": after the shared "a", "b" becomes ".." and "c/d" follows,
  // giving "../c/d".
  if (b0 != baseLength) {
    // One ".." per remaining element of base, then the rest of target.
    std::string result = "..";
    for (size_t i = b0; i < baseLength; ++i) {
      if (base[i] == '/') result.append("/..");
    }
    if (t0 != targetLength) {
      result.push_back('/');
      result.append(target, t0, std::string::npos);
    }
    return result;
  }
  return target.substr(t0);
}

}  // namespace common::lexical_path
