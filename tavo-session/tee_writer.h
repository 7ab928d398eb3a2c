#pragma once

#include <string_view>

#include "common/writer.h"

namespace tavo_session {

// Writes every piece to `first`, then to `second`. A failure of `first`
// keeps the piece from `second` and is reported; the piece reaches each
// member in one write. Thread-safe when both members are.
class TeeWriter final : public common::Writer {
 public:
  TeeWriter(common::Writer& first, common::Writer& second) : first_(first), second_(second) {}

  common::Status write(std::string_view bytes) override {
    if (auto status = first_.write(bytes); !status) return status;
    return second_.write(bytes);
  }

 private:
  common::Writer& first_;
  common::Writer& second_;
};

}  // namespace tavo_session
