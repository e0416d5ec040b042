/* Starts a program with standard input from a file, in its own place (exec),
   so that a timer that runs no shell can time it on that input.
   Usage: with_stdin INPUT PROGRAM [ARGS...] */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)fprintf(stderr, "usage: %s INPUT PROGRAM [ARGS...]\n", argv[0]);
    return 2;
  }
  int in = open(argv[1], O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0) return 126;
  close(in);
  execv(argv[2], argv + 2);
  return 127;
}
