#include "common/launcher.h"

#include <utility>

namespace common {
namespace {

class SystemLauncher final : public Launcher {
 public:
  Result<std::unique_ptr<Child>> start(Command command) override {
    return common::start(std::move(command));
  }
};

}  // namespace

Launcher& systemLauncher() {
  static SystemLauncher launcher;
  return launcher;
}

}  // namespace common
