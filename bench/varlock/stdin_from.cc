// stdin-from FILE PROGRAM [ARG...]: runs PROGRAM (a path) with FILE as its
// standard input. hyperfine -N gives the commands it times /dev/null, so the
// launcher benchmarks put this in front of every command alike and time it
// alone in front of /bin/true as their floor.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: stdin-from FILE PROGRAM [ARG...]\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY);
  if (fd < 0 || ::dup2(fd, 0) < 0) {
    std::perror(argv[1]);
    return 2;
  }
  if (fd != 0) ::close(fd);
  ::execv(argv[2], argv + 2);
  std::perror(argv[2]);
  return 127;
}
