/*
 * Parses one HTTP/1.x request from bytes as they arrive. Empty lines before a request are skipped.
 * The header then runs through a byte-by-byte stage machine into the Request. Only on a later call
 * is the body dropped, whether it is framed by Content-Length or chunked with extensions and
 * trailers. Each call returns how many bytes it consumed, and the caller keeps the rest for the
 * next request. Malformed or oversized input moves the parser to the failed stage and records the
 * status and text that refusal turns into an answer; status 0 means no answer at all. Limits are
 * hit at the same byte however the input was split.
 */
#include "http/request_parser.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <limits>

namespace http {
namespace {

// Character classes of RFC 9110 and RFC 3986, as one table.
enum : std::uint8_t {
  kToken = 1,        // tchar
  kVisible = 2,      // VCHAR
  kFieldText = 4,    // field-vchar: VCHAR / obs-text
  kQuotedText = 8,   // qdtext: HTAB / SP / VCHAR but '"' and '\' / obs-text
  kHex = 16,         // HEXDIG
  kRegName = 32,     // unreserved / sub-delims (and '%', checked apart)
};

// Built at compile time, and a byte may carry several bits. For example, 'a' is token, visible,
// field text, quoted text, hex and reg-name; bytes from 0x80 up are field text and quoted text
// only; tab is quoted text only; CR, LF and NUL have none.
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x21; c <= 0x7e; ++c) classes[c] |= kVisible | kFieldText | kQuotedText;
  for (int c = 0x80; c <= 0xff; ++c) classes[c] |= kFieldText | kQuotedText;
  classes['\t'] |= kQuotedText;
  classes[' '] |= kQuotedText;
  // Both lie inside 0x21 to 0x7e and were marked by the range fill, but neither is qdtext, so the
  // bit is cleared afterwards.
  classes['"'] &= ~kQuotedText;
  classes['\\'] &= ~kQuotedText;
  for (int c = '0'; c <= '9'; ++c) classes[c] |= kToken | kHex | kRegName;
  for (int c = 'a'; c <= 'z'; ++c) classes[c] |= kToken | kRegName;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] |= kToken | kRegName;
  for (char c : std::string_view("abcdefABCDEF")) classes[static_cast<unsigned char>(c)] |= kHex;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) classes[static_cast<unsigned char>(c)] |= kToken;
  for (char c : std::string_view("-._~!$&'()*+,;=")) classes[static_cast<unsigned char>(c)] |= kRegName;
  return classes;
}();

bool is(unsigned char c, std::uint8_t kind) { return (kClasses[c] & kind) != 0; }
bool isBlank(unsigned char c) { return c == ' ' || c == '\t'; }

// Valid only for a byte already checked as kHex. Setting bit 0x20 lowercases a letter, so 'B' and
// 'b' both give 11.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// How many bytes from `from` are of `kind`.
std::size_t runOf(const unsigned char* from, const unsigned char* end, std::uint8_t kind) {
  const unsigned char* at = from;
  while (at != end && is(*at, kind)) ++at;
  return static_cast<std::size_t>(at - from);
}

// The transfer codings of the IANA registry (RFC 9112, section 7); anything
// else, "identity" included, is a coding this server does not implement.
bool knownCoding(std::string_view name) {
  for (std::string_view known : {"chunked", "compress", "deflate", "gzip", "x-compress", "x-gzip"}) {
    if (equalsIgnoringCase(name, known)) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `each` with every non-empty element of a comma-separated list.
template <typename Each>
void forEachElement(std::string_view list, Each each) {
  // Elements are trimmed of spaces and tabs, and empty ones are skipped, so "a, ,b" calls `each`
  // twice, with "a" and "b".
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view element = trimmed(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (!element.empty()) each(element);
  }
}

enum class Framing { chunked, notImplemented, bad };

// The verdict on a Transfer-Encoding list: its codings must all be known,
// and chunked must be the last of them and appear only there.
Framing framingOf(std::string_view codings) {
  bool any = false, chunkedLast = false, badOrder = false, badName = false, unknown = false;
  forEachElement(codings, [&](std::string_view element) {
    std::string_view name = trimmed(element.substr(0, element.find(';')));
    if (name.empty()) {
      badName = true;
      return;
    }
    if (!knownCoding(name)) unknown = true;
    if (chunkedLast) badOrder = true;  // something after chunked
    chunkedLast = equalsIgnoringCase(name, "chunked");
    any = true;
  });
  // Only the coding name before any ';' is judged, and the order of verdicts matters. An empty
  // name is bad first, and an unknown coding gives 501 even when the order is also wrong. For
  // example, "br, chunked" is notImplemented, "chunked, gzip" is bad and "gzip, chunked" is
  // chunked.
  if (badName) return Framing::bad;
  if (unknown) return Framing::notImplemented;
  if (!any || badOrder || !chunkedLast) return Framing::bad;
  return Framing::chunked;
}

bool validPort(std::string_view port) {
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// reg-name = *( unreserved / pct-encoded / sub-delims ); an IPv4 address
// is one too.
bool validRegName(std::string_view name) {
  // Each '%' must be followed by two hex digits, which are then skipped. So "a%2" is refused,
  // "a%2F" is accepted, and an empty name passes.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '%') {
      if (i + 2 >= name.size() || !is(static_cast<unsigned char>(name[i + 1]), kHex) ||
          !is(static_cast<unsigned char>(name[i + 2]), kHex)) {
        return false;
      }
      i += 2;
    } else if (!is(c, kRegName)) {
      return false;
    }
  }
  return true;
}

// IP-literal = "[" ( IPv6address / IPvFuture ) "]", given without brackets.
bool validIpLiteral(std::string_view inside) {
  // IPvFuture: a 'v', at least one hex digit, a dot, then a non-empty tail of unreserved,
  // sub-delims or ':' characters, with '%' refused.
  if (!inside.empty() && (inside.front() == 'v' || inside.front() == 'V')) {
    std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!is(static_cast<unsigned char>(inside[i]), kHex)) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (c != ':' && (c == '%' || !is(static_cast<unsigned char>(c), kRegName))) return false;
    }
    return true;
  }
  // Longer text cannot be an IPv6 address. Refusing it also keeps the copy below inside the zeroed
  // buffer with room for the terminating NUL that inet_pton reads up to.
  if (inside.size() >= INET6_ADDRSTRLEN) return false;
  char text[INET6_ADDRSTRLEN] = {};
  std::copy(inside.begin(), inside.end(), text);
  in6_addr address;
  return ::inet_pton(AF_INET6, text, &address) == 1;
}

}  // namespace

std::size_t RequestParser::parse(std::string_view input) {
  std::size_t used = 0;
  // When only CR and LF bytes came, the stage stays beforeRequest, so an idle client's empty lines
  // leave the parser unstarted.
  if (stage_ == Stage::beforeRequest) {
    used = leadingEmptyLines(input);
    input.remove_prefix(used);
    if (input.empty()) return used;
    stage_ = Stage::method;
  }
  // Bytes past the header's end are left unconsumed even when they belong to the body. A later
  // call, once the stage has reached body, goes to parseBody instead.
  if (stage_ < Stage::body) {
    std::size_t header = parseHeader(input);
    used += header;
    input.remove_prefix(header);
    // The body waits until the caller has answered the header.
    return used;
  }
  return used + parseBody(input);
}

std::size_t RequestParser::parseHeader(std::string_view input) {
  // Only as much as the limit leaves is looked at, so that where the header
  // ends (or fails) does not depend on how much arrived with it.
  const std::size_t room = kHeaderLimit - headerBytes_;
  const auto* begin = reinterpret_cast<const unsigned char*>(input.data());
  const auto* end = begin + std::min(input.size(), room);
  const auto* at = begin;
  // Fields are kept as one text block of "name:value\n" lines. fieldStart_ and valueEnd_ are
  // offsets into it, so they stay right across calls.
  std::string& block = request_.headers.block();
  while (at != end && stage_ < Stage::body && stage_ != Stage::failed) {
    const unsigned char c = *at;
    switch (stage_) {
      case Stage::method: {
        std::size_t run = runOf(at, end, kToken);
        request_.method.append(reinterpret_cast<const char*>(at), run);
        at += run;
        // Running out of input mid-token keeps the stage, and the next call appends to the method
        // where it stopped.
        if (at == end) continue;
        if (*at == ' ' && !request_.method.empty()) {
          stage_ = Stage::target;
          ++at;
        } else {
          fail(400, "400 Bad Request\n");
        }
        continue;
      }
      case Stage::target: {
        std::size_t run = runOf(at, end, kVisible);
        request_.target.append(reinterpret_cast<const char*>(at), run);
        at += run;
        if (at == end) continue;
        if (*at == ' ' && !request_.target.empty()) {
          stage_ = Stage::version;
          ++at;
        } else {
          fail(400, "400 Bad Request\n");
        }
        continue;
      }
      case Stage::version: {
        // "HTTP/" DIGIT "." DIGIT, judged byte by byte; a well-formed
        // version other than 1.0 and 1.1 is told so once its last digit
        // is here.
        static constexpr std::string_view kShape = "HTTP/0.0";
        const bool digit = c >= '0' && c <= '9';
        // versionLength_ counts the bytes matched so far against kShape, where each '0' stands for
        // any digit. So "HTTP/2.0" fits the shape and fails with 505 at its last digit, while
        // "HTTP/1.x" fails with 400 at the 'x'.
        const bool fits = kShape[versionLength_] == '0' ? digit : c == kShape[versionLength_];
        if (!fits) {
          fail(400, "400 Bad Request\n");
          continue;
        }
        versionText_[versionLength_++] = static_cast<char>(c);
        ++at;
        if (versionLength_ == kShape.size()) {
          if (versionText_[5] != '1' || (versionText_[7] != '0' && versionText_[7] != '1')) {
            fail(505, "505 HTTP Version Not Supported\n");
            continue;
          }
          version_ = versionText_[7] == '1' ? 11 : 10;
          stage_ = Stage::requestLineEnd;
        }
        continue;
      }
      case Stage::requestLineEnd:
        // CR, then LF: a lone LF or anything else after the version is
        // refused, whatever follows.
        if (versionLength_ == 8 && c == '\r') {
          versionLength_ = 9;
          ++at;
        } else if (versionLength_ == 9 && c == '\n') {
          stage_ = Stage::fieldStart;
          ++at;
        } else {
          fail(400, "400 Bad Request\n");
        }
        continue;
      case Stage::fieldStart:
        if (c == '\r') {
          stage_ = Stage::headerEnd;
          ++at;
        } else if (is(c, kToken)) {
          fieldStart_ = block.size();
          stage_ = Stage::fieldName;
        } else {
          // Folded lines, blanks before a name, lone line feeds.
          fail(400, "400 Bad Request\n");
        }
        continue;
      case Stage::fieldName: {
        std::size_t run = runOf(at, end, kToken);
        block.append(reinterpret_cast<const char*>(at), run);
        at += run;
        if (at == end) continue;
        if (*at == ':') {
          block.push_back(':');
          // valueEnd_ starts just past the colon, so a value made only of blanks is cut back to
          // "name:".
          valueEnd_ = block.size();
          stage_ = Stage::valueStart;
          ++at;
        } else {
          // A blank between name and colon among them (RFC 9112, 5.1).
          fail(400, "400 Bad Request\n");
        }
        continue;
      }
      case Stage::valueStart:
        if (isBlank(c)) {
          ++at;
        } else {
          stage_ = Stage::value;
        }
        continue;
      case Stage::value: {
        // Blanks are kept until something other than a line end follows
        // them, so trailing ones come off without a second look.
        const unsigned char* from = at;
        while (at != end && (is(*at, kFieldText) || isBlank(*at))) {
          // Example: for "X:  a b  \r", valueStart skipped the leading blanks, "a b  " is
          // appended, and valueEnd_ stops after 'b'. The resize at the CR then leaves "X:a b".
          if (!isBlank(*at)) valueEnd_ = block.size() + static_cast<std::size_t>(at - from) + 1;
          ++at;
        }
        block.append(reinterpret_cast<const char*>(from), static_cast<std::size_t>(at - from));
        if (at == end) continue;
        if (*at == '\r') {
          block.resize(valueEnd_);
          stage_ = Stage::fieldEnd;
          ++at;
        } else {
          // Any other control byte, a bare LF or NUL included, refuses the request.
          fail(400, "400 Bad Request\n");
        }
        continue;
      }
      case Stage::fieldEnd:
        if (c != '\n') {
          fail(400, "400 Bad Request\n");
          continue;
        }
        ++at;
        block.push_back('\n');
        finishField();
        // finishField may fail the request over what the line says, so the stage is reset only
        // when it did not.
        if (stage_ != Stage::failed) stage_ = Stage::fieldStart;
        continue;
      case Stage::headerEnd:
        if (c != '\n') {
          fail(400, "400 Bad Request\n");
          continue;
        }
        ++at;
        stage_ = Stage::body;
        // Stage is set to body first; finishHeader then replaces it with chunkSize, done or
        // failed, according to the framing.
        finishHeader();
        continue;
      default:
        continue;
    }
  }
  const auto used = static_cast<std::size_t>(at - begin);
  headerBytes_ += used;
  if (stage_ < Stage::body && stage_ != Stage::failed && input.size() > room) {
    fail(431, "431 Request Header Fields Too Large\n");
  }
  return used;
}

void RequestParser::finishField() {
  const std::string& block = request_.headers.block();
  // The line runs from fieldStart_ up to the newline just appended. Names are tokens and cannot
  // hold ':', so the first colon is always the separator.
  std::string_view line(block.data() + fieldStart_, block.size() - fieldStart_ - 1);
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = line.substr(colon + 1);
  if (equalsIgnoringCase(name, "host")) {
    // Counted before the value is checked, so a second Host is refused even when it repeats the
    // first.
    if (++hosts_ > 1) return fail(400, "400 Bad Request: more than one Host header\n");
    if (!validHost(value)) return fail(400, "400 Bad Request: invalid Host header\n");
  } else if (equalsIgnoringCase(name, "content-length")) {
    // A second Content-Length is refused even when it equals the first. The bound test before each
    // step keeps length * 10 + 9 within 64 bits, so an overlong number is refused instead of
    // wrapping.
    if (contentLength_ || value.empty()) return fail(400, "400 Bad Request\n");
    std::uint64_t length = 0;
    for (char c : value) {
      if (c < '0' || c > '9' ||
          length > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        return fail(400, "400 Bad Request\n");
      }
      length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    contentLength_ = length;
  } else if (equalsIgnoringCase(name, "transfer-encoding")) {
    // Repeated Transfer-Encoding fields are joined with commas and judged as one list in
    // finishHeader.
    if (transferEncoding_) transferCodings_ += ',';
    transferCodings_.append(value);
    transferEncoding_ = true;
  } else if (equalsIgnoringCase(name, "connection")) {
    // Options are matched whole and case-insensitively, so "Keep-Alive, Upgrade" sets
    // keepAliveAsked_.
    forEachElement(value, [this](std::string_view option) {
      if (equalsIgnoringCase(option, "close")) closeAsked_ = true;
      if (equalsIgnoringCase(option, "keep-alive")) keepAliveAsked_ = true;
    });
  }
}

void RequestParser::finishHeader() {
  if (version_ >= 11 && hosts_ == 0) {
    return fail(400, "400 Bad Request: missing required Host header\n");
  }
  if (transferEncoding_) {
    switch (framingOf(transferCodings_)) {
      case Framing::notImplemented:
        return fail(501, "501 Not Implemented: unsupported transfer encoding\n");
      case Framing::bad:
        return fail(400,
                    "400 Bad Request: chunked must be the last transfer coding, and only there\n");
      case Framing::chunked:
        break;
    }
    // Two framings: whichever a server took, another reader could take the
    // other one (RFC 9112, 6.3).
    if (contentLength_) {
      return fail(400,
                  "400 Bad Request: chunked must be the last transfer coding, and only there\n");
    }
    chunked_ = true;
    // An HTTP/1.0 recipient may not know chunked framing at all, so what
    // follows this message cannot be trusted to be the next request.
    if (version_ < 11) mustClose_ = true;
    stage_ = Stage::chunkSize;
    return;
  }
  // A Content-Length of 0, or no framing field at all, means no body, and the request is done with
  // its header.
  if (contentLength_ && *contentLength_ > 0) {
    bodyLeft_ = *contentLength_;
    stage_ = Stage::body;
    return;
  }
  stage_ = Stage::done;
}

bool RequestParser::keepAlive() const noexcept {
  if (closeAsked_ || mustClose_) return false;
  // A body too long to drop: the answer closes the connection instead.
  if (contentLength_ && *contentLength_ > kBodyDiscardLimit) return false;
  return version_ >= 11 || keepAliveAsked_;
}

std::size_t RequestParser::parseBody(std::string_view input) {
  const auto* begin = reinterpret_cast<const unsigned char*>(input.data());
  const auto* inputEnd = begin + input.size();
  const auto* at = begin;
  while (at != inputEnd && stage_ != Stage::done && stage_ != Stage::failed) {
    // A step looks no further than the byte that goes past the limit, so
    // the limit is found at the same byte however the body is cut.
    const auto* end = at + std::min<std::uint64_t>(static_cast<std::uint64_t>(inputEnd - at),
                                                   kBodyDiscardLimit + 1 - discarded_);
    const unsigned char c = *at;
    switch (stage_) {
      case Stage::body:
      case Stage::chunkData: {
        // Body bytes are skipped, not stored; only the counts move.
        std::uint64_t take = std::min<std::uint64_t>(bodyLeft_, static_cast<std::uint64_t>(end - at));
        at += take;
        bodyLeft_ -= take;
        discarded_ += take;
        if (bodyLeft_ == 0) stage_ = stage_ == Stage::body ? Stage::done : Stage::chunkDataEnd;
        break;
      }
      case Stage::chunkSize:
        ++at;
        ++discarded_;
        ++chunkLine_;
        if (is(c, kHex)) {
          // Checked before the shift, so a chunk size with more than 16 significant hex digits is
          // refused instead of wrapping. Leading zeros leave bodyLeft_ at 0 and do not count.
          if (bodyLeft_ > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            fail(400, "400 Bad Request\n");
            break;
          }
          bodyLeft_ = bodyLeft_ * 16 + static_cast<std::uint64_t>(hexValue(c));
          chunkSizeDigits_ = true;
        } else if (!chunkSizeDigits_) {
          fail(400, "400 Bad Request\n");
        } else if (c == '\r') {
          stage_ = Stage::chunkLineEnd;
        } else {
          extension_ = Extension::beforeSemicolon;
          stage_ = Stage::chunkExtension;
          if (!extensionTakes(c)) fail(400, "400 Bad Request\n");
        }
        break;
      case Stage::chunkExtension:
        ++at;
        ++discarded_;
        ++chunkLine_;
        // A CR ends the extension only where the grammar may stop: not inside a quoted string, and
        // not right after ';' or '='.
        if (c == '\r' && extension_ != Extension::quoted && extension_ != Extension::quotedPair &&
            extension_ != Extension::beforeName && extension_ != Extension::beforeValue) {
          stage_ = Stage::chunkLineEnd;
        } else if (!extensionTakes(c)) {
          fail(400, "400 Bad Request\n");
        }
        break;
      case Stage::chunkLineEnd:
        ++at;
        ++discarded_;
        if (c != '\n') {
          fail(400, "400 Bad Request\n");
          break;
        }
        // chunkLine_ counts one size line's bytes, extensions included, and starts again here. A
        // size of 0 marks the last chunk, which trailers follow.
        chunkLine_ = 0;
        chunkSizeDigits_ = false;
        stage_ = bodyLeft_ == 0 ? Stage::trailerStart : Stage::chunkData;
        break;
      case Stage::chunkDataEnd:
      case Stage::chunkDataLineEnd:
        ++at;
        ++discarded_;
        if (c != (stage_ == Stage::chunkDataEnd ? '\r' : '\n')) {
          fail(400, "400 Bad Request\n");
          break;
        }
        stage_ = stage_ == Stage::chunkDataEnd ? Stage::chunkDataLineEnd : Stage::chunkSize;
        break;
      case Stage::trailerStart:
        ++at;
        ++discarded_;
        if (c == '\r') {
          stage_ = Stage::trailerEnd;
        } else if (is(c, kToken)) {
          // The first name byte was consumed above, and trailerName reads the rest. A CR at a
          // line's start begins the final empty line.
          stage_ = Stage::trailerName;
        } else {
          fail(400, "400 Bad Request\n");
        }
        break;
      case Stage::trailerName: {
        // Trailer fields are checked as header fields are, and dropped.
        std::size_t run = runOf(at, end, kToken);
        at += run;
        discarded_ += run;
        if (at == end) break;
        ++discarded_;
        if (*at++ == ':') {
          stage_ = Stage::trailerValue;
        } else {
          fail(400, "400 Bad Request\n");
        }
        break;
      }
      case Stage::trailerValue: {
        const unsigned char* from = at;
        while (at != end && (is(*at, kFieldText) || isBlank(*at))) ++at;
        discarded_ += static_cast<std::uint64_t>(at - from);
        if (at == end) break;
        ++discarded_;
        if (*at++ == '\r') {
          stage_ = Stage::trailerLineEnd;
        } else {
          fail(400, "400 Bad Request\n");
        }
        break;
      }
      case Stage::trailerLineEnd:
      case Stage::trailerEnd:
        ++at;
        ++discarded_;
        if (c != '\n') {
          fail(400, "400 Bad Request\n");
          break;
        }
        // trailerEnd, the LF of the empty line, finishes the body; trailerLineEnd goes back for
        // the next trailer field.
        stage_ = stage_ == Stage::trailerEnd ? Stage::done : Stage::trailerStart;
        break;
      default:
        break;
    }
    if (stage_ == Stage::failed) break;
    // Example: with the limit at 1000 and 990 bytes discarded, a 50-byte run is clipped to 11
    // bytes, and discarded_ reaches 1001. The parse then fails with status 0, so refusal gives
    // nothing. Fed one byte at a time, it fails at the same byte.
    if (discarded_ > kBodyDiscardLimit) {
      fail(0, nullptr);
    } else if (chunkLine_ > kChunkLineLimit) {
      fail(400, "400 Bad Request: chunk line too long\n");
    }
  }
  return static_cast<std::size_t>(at - begin);
}

// Follows one ";name[=value]" extension with optional blanks, a byte at a time, and returns false
// for a byte not allowed there. For example, "; a = "x\"y"" goes through beforeName, name,
// afterName, beforeValue, quoted, quotedPair, quoted and back to beforeSemicolon.
bool RequestParser::extensionTakes(unsigned char c) {
  switch (extension_) {
    case Extension::beforeSemicolon:
      if (c == ';') extension_ = Extension::beforeName;
      return c == ';' || isBlank(c);
    case Extension::beforeName:
      if (is(c, kToken)) extension_ = Extension::name;
      return is(c, kToken) || isBlank(c);
    case Extension::name:
    case Extension::afterName:
      if (c == ';') {
        extension_ = Extension::beforeName;
      } else if (c == '=') {
        extension_ = Extension::beforeValue;
      } else if (isBlank(c)) {
        extension_ = Extension::afterName;
      } else {
        // In afterName only ';', '=' or more blanks may follow, so a blank inside a name, as in "a
        // b", is refused.
        return extension_ == Extension::name && is(c, kToken);
      }
      return true;
    case Extension::beforeValue:
      if (c == '"') {
        extension_ = Extension::quoted;
      } else if (is(c, kToken)) {
        extension_ = Extension::token;
      } else {
        return isBlank(c);
      }
      return true;
    case Extension::token:
      if (c == ';') {
        extension_ = Extension::beforeName;
      } else if (isBlank(c)) {
        // After a token value and a blank, only blanks or another ';' may follow.
        extension_ = Extension::beforeSemicolon;
      } else {
        return is(c, kToken);
      }
      return true;
    case Extension::quoted:
      if (c == '"') {
        extension_ = Extension::beforeSemicolon;
      } else if (c == '\\') {
        extension_ = Extension::quotedPair;
      } else {
        return is(c, kQuotedText);
      }
      return true;
    case Extension::quotedPair:
      extension_ = Extension::quoted;
      // The escaped byte may be a blank or any field-text byte, '"' and '\' included; it never
      // ends the quoted string.
      return c == '\t' || c == ' ' || is(c, kFieldText);
  }
  return false;
}

// A status of 0, used for a body past kBodyDiscardLimit, leaves refusal empty, and the connection
// closes without answering.
void RequestParser::fail(unsigned status, const char* text) {
  stage_ = Stage::failed;
  refusedWith_ = status;
  refusedText_ = text;
}

std::optional<Response> RequestParser::refusal() const {
  if (refusedWith_ == 0) return std::nullopt;
  return plainAnswer(refusedWith_, refusedText_);
}

std::size_t RequestParser::heldBytes() const noexcept {
  // Counted by capacity rather than size, as that is the memory the strings hold. serveRequest and
  // feed add the pending bytes and pass the total to the client budget.
  return sizeof *this + request_.method.capacity() + request_.target.capacity() +
         request_.headers.block().capacity() + transferCodings_.capacity();
}

// Any run of CR and LF bytes counts, lone ones included, so "\r\n\nGET" gives 3.
std::size_t leadingEmptyLines(std::string_view bytes) noexcept {
  std::size_t count = 0;
  while (count < bytes.size() && (bytes[count] == '\r' || bytes[count] == '\n')) ++count;
  return count;
}

// A Host value is either "[literal]" with an optional ":port", or a reg-name with an optional port
// split off at the first colon. Ports are digits only and may be empty, so "host:" passes while
// "a:b:c" is refused.
bool validHost(std::string_view value) noexcept {
  std::string_view host = value;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1)))) return false;
    return validIpLiteral(host.substr(1, close - 1));
  }
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    if (!validPort(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return validRegName(host);
}

// Each refusal, and the connection's 500, is built here: the text is the whole body, labelled as
// UTF-8 plain text.
Response plainAnswer(unsigned status, std::string text) {
  return Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

}  // namespace http
