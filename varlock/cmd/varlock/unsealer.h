#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/child.h"
#include "common/error.h"
#include "common/launcher.h"
#include "common/unique_fd.h"
#include "varlock/key.h"

namespace varlock {

// Opens the sealed values of one launch, one at a time, then is finished.
// Errors are the text that follows "Unable to load launcher key: ".
class Unsealer {
 public:
  virtual ~Unsealer() = default;

  // Announces the values that `open` will be asked for, in that order, so
  // that they can be sent ahead. They must stay alive until they are opened.
  virtual void expect(std::vector<std::string_view> sealed) { (void)sealed; }

  // Appends the plaintext of `sealed` to `out`, straight into its buffer:
  // reserve plaintextSizeBound(sealed) more than `out` holds, so that no
  // copy is left behind. true: opened; false: the value does not open, and
  // `out` is as it was; an error: the means of opening broke, and nothing
  // more can be opened (`out` is as it was, anything written wiped).
  virtual common::Result<bool> open(std::string_view sealed, std::string& out) = 0;

  // No more values: wipes the key or lets the helper end. An error means
  // that the values opened so far cannot be trusted.
  virtual common::Status finish() = 0;
};

// Opens values with a key held in this process (VARLOCK_KEY_FILE, or the
// built-in key file where no helper is installed).
class KeyUnsealer final : public Unsealer {
 public:
  explicit KeyUnsealer(std::unique_ptr<LauncherKey> key) : key_(std::move(key)) {}
  common::Result<bool> open(std::string_view sealed, std::string& out) override;
  common::Status finish() override;

 private:
  std::unique_ptr<LauncherKey> key_;
};

// Opens values through varlock-unseal, the set-group-ID helper that alone
// can read the built-in key, over two pipes (see varlock/unseal_frame.h).
// The plaintexts pass through the pipe only, read straight into `out`. The
// expected values are sent while the answers come, as far as the pipe
// takes them, so that the helper never waits for us between two values.
class HelperUnsealer final : public Unsealer {
 public:
  // Starts the helper open on `program` (see openTrustedHelper), which
  // `path` names, through `launcher`, with an empty environment and its
  // standard input and output on pipes (its standard error is ours), and
  // waits for its word on the key. Errors: the helper could not be started,
  // or cannot use the key (the helper's own reason), or did not answer.
  static common::Result<std::unique_ptr<HelperUnsealer>> start(const std::string& path,
                                                               common::UniqueFd program,
                                                               common::Launcher& launcher);

  // Ends the helper if `finish` did not: closes its input and reaps it.
  ~HelperUnsealer() override;

  void expect(std::vector<std::string_view> sealed) override;
  common::Result<bool> open(std::string_view sealed, std::string& out) override;
  common::Status finish() override;

  HelperUnsealer(const HelperUnsealer&) = delete;
  HelperUnsealer& operator=(const HelperUnsealer&) = delete;

 private:
  HelperUnsealer(std::string path, std::unique_ptr<common::Child> helper);
  // "PATH: WHAT", with how the helper ended when it has ended.
  common::Error broken(const std::string& what);
  // Sends what the pipe takes now of the values not yet sent.
  common::Status sendAhead();
  // Waits until the next answer begins, sending ahead meanwhile.
  common::Status awaitAnswer();

  std::string path_;
  std::unique_ptr<common::Child> helper_;
  common::UniqueFd requests_;  // the helper's standard input, non-blocking
  common::UniqueFd answers_;   // the helper's standard output
  std::vector<std::string_view> values_;  // expected or being opened, in order
  std::size_t opened_ = 0;                // values_ answered so far
  std::size_t sent_ = 0;                  // values_ wholly sent (or never to be)
  std::size_t sentOfNext_ = 0;            // bytes of values_[sent_]'s frame sent
};

}  // namespace varlock
