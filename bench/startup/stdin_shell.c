/* Runs a command with a file as its standard input and nothing in between:
 * `stdin_shell -c "PROGRAM ARG..."` opens $STDIN_FILE on descriptor 0 and
 * executes PROGRAM (split on blanks, no quoting) in its own process, so the
 * command's own process is the one measured. With an empty command it exits
 * at once: compare.sh times that beside the commands and takes it off them.
 * hyperfine 1.15 gives every command /dev/null as its input and has no
 * option to change that. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "-c") != 0) {
    fprintf(stderr, "usage: %s -c COMMAND\n", argv[0]);
    return 2;
  }
  char* words[64];
  int count = 0;
  for (char* word = strtok(argv[2], " "); word != NULL; word = strtok(NULL, " ")) {
    if (count == 63) {
      fprintf(stderr, "stdin_shell: too many words\n");
      return 2;
    }
    words[count++] = word;
  }
  words[count] = NULL;
  if (count == 0) return 0;
  const char* input = getenv("STDIN_FILE");
  if (input != NULL) {
    int fd = open(input, O_RDONLY);
    if (fd < 0 || dup2(fd, 0) < 0) {
      perror(input);
      return 2;
    }
    if (fd != 0) close(fd);
  }
  execv(words[0], words);
  perror(words[0]);
  return 127;
}
