#pragma once

#include <string>
#include <string_view>

namespace common {

// The %q form of a text: double quotes around it, with \a \b \f \n \r \t \v
// \\ \" escaped, other non-printable runes as \xNN (bytes that are not valid
// UTF-8), \uNNNN or \UNNNNNNNN, and printable UTF-8 kept as it is.
std::string quote(std::string_view text);

}  // namespace common
