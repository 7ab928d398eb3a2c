#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

enum class Base64Padding { required, none };

// Decodes standard-alphabet base64 (RFC 4648 section 4). Carriage returns and
// line feeds anywhere in `text` are skipped. Non-zero unused low bits in the
// last quantum are accepted. With Padding::required the text (without CR/LF)
// must be whole quanta padded with '='; with Padding::none a '=' anywhere fails.
// The error message is "illegal base64 data at input byte N", N being the
// offset in `text` (CR/LF counted) of the first byte that cannot be decoded.
Result<std::string> decodeBase64(std::string_view text,
                                 Base64Padding padding = Base64Padding::required);

// Standard alphabet with '=' padding.
std::string encodeBase64(std::string_view bytes);

}  // namespace common
