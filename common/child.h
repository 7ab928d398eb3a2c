#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/unique_fd.h"

namespace common {

// What a child's standard descriptor is connected to.
struct Stdio {
  enum class Mode {
    inherit,      // the same descriptor number of this process (0, 1 or 2)
    nullDevice,   // /dev/null
    pipe,         // a new pipe; this process keeps the other end
    fd,           // the descriptor in `fd`, which this process keeps
    sameAsStdout, // stderr only: the same destination as stdout (combined output)
  };
  Mode mode = Mode::inherit;
  int fd = -1;

  static Stdio inherit() { return {}; }
  static Stdio nullDevice() { return {Mode::nullDevice, -1}; }
  static Stdio pipe() { return {Mode::pipe, -1}; }
  static Stdio descriptor(int fd) { return {Mode::fd, fd}; }
  static Stdio sameAsStdout() { return {Mode::sameAsStdout, -1}; }
};

struct Command {
  // Used as the child's argv[0] exactly as given. Without a slash it is
  // looked up in `searchPath` (or, when unset, the PATH of this process's
  // environment at start time); with a slash it is a path.
  std::string program;
  std::vector<std::string> args;  // argv[1..]
  // nullopt: this process's environment at start time. Entries are
  // "NAME=value"; one holding a NUL byte fails the start.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> searchPath;
  // Refuse a match found only through a relative PATH directory (or an
  // empty element, which means the working directory).
  bool refuseRelativePathMatch = false;
  Stdio in, out, err;
  // When set, the child's soft RLIMIT_NOFILE, set in the child before exec (the
  // hard limit stays): a program that raised its own soft limit hands its
  // child the limit it was given itself. Failing to set it fails the start.
  std::optional<rlim_t> openFilesSoftLimit;
  // When set, the child keeps, besides 0 to 2, only these descriptors (those
  // of them that are open): every other descriptor of this process is
  // closed in the child before exec, close-on-exec or not, so that one a
  // library opened without close-on-exec (a client socket accepted
  // meanwhile) never reaches the child. Unset: whatever this process holds
  // without close-on-exec.
  std::optional<std::vector<int>> keepDescriptors;
  // When 3 or above, the child executes the file open on this descriptor
  // (execveat with AT_EMPTY_PATH; O_PATH will do) instead of looking
  // `program` up, so the file that runs is the one checked through the
  // descriptor, whatever its path names by then. `program` stays argv[0]
  // and names the file in errors. Make it close-on-exec: it reaches the
  // exec (keepDescriptors does not close it) and goes no further. A script
  // runs this way only from a descriptor left open across the exec, which
  // its interpreter opens again through /dev/fd.
  int programDescriptor = -1;
};

// The descriptors from 3 up that this process holds without close-on-exec
// right now, ascending: at the start of a program, those its caller passed
// on to it (and, through Command::keepDescriptors, to its children).
// nullopt when /proc/self/fd cannot be read (no descriptor left to read it
// with, or no /proc).
std::optional<std::vector<int>> inheritableDescriptors();

// Resolves `program` as Command describes; returns the path to execute.
// Errors: "exec: \"NAME\": executable file not found in $PATH" (with ENOENT),
// "exec: \"NAME\": cannot run executable found relative to current directory".
Result<std::string> lookPath(const std::string& program, std::string_view searchPath,
                             bool refuseRelative);

// What Child::wait does with the other children of this process.
enum class Adopted {
  leave,  // untouched: some other part of this process may be waiting for them
  reap,   // reaped as they end, so that none lingers as a zombie
};

// `reap` when orphans of other processes end up with this one, that is when
// it is the first process of a PID namespace (or was made a subreaper before
// it was executed); `leave` otherwise. Nothing else would ever reap those
// orphans, and each one left unreaped holds a PID of the namespace.
Adopted adoptedChildren();

class PreparedStart;

// A started child. Created only by `start` (or a PreparedStart).
// Thread-safe: one thread may wait while others signal.
//
// The child runs with default signal dispositions, an empty signal mask, its
// parent-death signal set to SIGKILL (and it kills itself if its parent was
// already gone by then), and only descriptors 0, 1, 2 plus whatever this
// process holds without close-on-exec. Every descriptor this library opens is
// close-on-exec. Because the kernel sends the parent-death signal when the
// creating *thread* ends, start children from a thread that lives as long as
// they should.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // This process's ends of the pipes asked for with Stdio::pipe(); take
  // them to own them (the stdin pipe end is for writing).
  UniqueFd takeStdin() { return std::move(stdin_); }
  UniqueFd takeStdout() { return std::move(stdout_); }
  UniqueFd takeStderr() { return std::move(stderr_); }

  // Blocks until the child has ended and reaps it. Success when it exited
  // with status 0; Error::Kind::childStatus with its raw wait status
  // ("exit status N", "signal: killed", "signal: segmentation fault (core
  // dumped)") otherwise; a plain error when waiting itself failed. Call once;
  // a second call fails without waiting.
  //
  // With Adopted::reap, every other child of this process that ends while
  // this one runs is reaped on the way; this one is never reaped but by this
  // call. Only for a process in which no other thread waits for children.
  Status wait(Adopted adopted = Adopted::leave);

  // Sends `signal` through the pidfd. Once the child has been reaped this
  // answers Error::processDone() and sends nothing, so a reused PID is never
  // signalled. Other failures carry their errno.
  Status signal(int signal);

  bool reaped() const;

 private:
  friend class PreparedStart;
  friend Result<std::unique_ptr<PreparedStart>> prepareStart(Command command, Env& env);
  Child() = default;
  // Reaps every other child that ends until this one has ended, which it
  // leaves unreaped; returns at once when there is nothing to wait for.
  void reapOthersUntilEnded() const;

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  mutable Mutex mutex_;
  bool reaped_ GUARDED_BY(mutex_) = false;
};

// Starts the child. Start errors keep their errno (Error::systemErrno()):
// ENOENT, EACCES, ENOEXEC... with messages such as
// "fork/exec /path/to/prog: permission denied"; a bare name that is not
// found gives lookPath's error (ENOENT). An environment entry holding a NUL
// byte fails with "exec: environment variable contains NUL" (EINVAL). A
// child that ends before it gets to exec (killed meanwhile) fails the start
// with "fork/exec /path/to/prog: ended before exec (signal: killed)" and no
// errno, reaped. Returns once the program has been executed, so a
// successful start means the exec worked.
//
// The child shares this process's memory until it executes (clone with
// CLONE_VM and CLONE_VFORK): the calling thread waits meanwhile, the others
// run on, and nothing of this process is copied.
Result<std::unique_ptr<Child>> start(Command command);
// The same, with the child's pipes asked of `env`.
Result<std::unique_ptr<Child>> start(Command command, Env& env);

// A start in two steps, for a program whose thread that waits for the exec
// must take no memory (the allocator would set up state of its own for that
// thread): prepareStart does all that allocates (the path, the arguments,
// the environment, the descriptors, the Child itself) on the calling
// thread; `spawn` creates the child and waits for its exec, and allocates
// nothing unless the start fails. Destroy it on a thread that may free
// memory; `start` is the two steps at once.
class PreparedStart {
 public:
  ~PreparedStart();
  PreparedStart(const PreparedStart&) = delete;
  PreparedStart& operator=(const PreparedStart&) = delete;

  // As `start` from the creation of the child on, its parent-death signal
  // bound to the calling thread. Once only.
  Result<std::unique_ptr<Child>> spawn();

 private:
  friend Result<std::unique_ptr<PreparedStart>> prepareStart(Command command, Env& env);
  struct State;
  PreparedStart() = default;
  std::unique_ptr<State> state_;
};

// The part of `start` before the child's creation, with its errors: a
// program not found, an environment entry holding a NUL byte, a pipe that
// `env` refuses.
Result<std::unique_ptr<PreparedStart>> prepareStart(Command command, Env& env);

// What `output` collected.
struct Output {
  std::string text;       // stdout, or stdout and stderr combined
  std::string errorText;  // stderr, when not combined and command.err is Stdio::pipe()
  Status status;          // the result of Child::wait()
};

// Runs the command to its end with stdin from /dev/null, collecting stdout
// (and stderr too when `combined`; otherwise stderr is as in `command.err`,
// collected into Output::errorText when that is Stdio::pipe()). Reads to end
// of output, then waits.
// A start failure is the returned error; the child's own outcome is in Output::status.
Result<Output> output(Command command, bool combined);

// Raises this process's soft RLIMIT_NOFILE to its hard limit, so that many
// clients cannot starve it of descriptors; returns the soft limit it had,
// for Command::openFilesSoftLimit (nullopt when it cannot be read). Where the
// raise is refused the limit stays as it was.
std::optional<rlim_t> raiseOpenFilesLimit();

// Sets SIGPIPE and SIGXFSZ to be ignored in this process, so that a write
// to a pipe whose reader has gone, or to a file at the caller's file size
// limit, fails (EPIPE, EFBIG) instead of killing us. Children still start
// with the default dispositions.
void ignoreWriteSignals();

}  // namespace common
