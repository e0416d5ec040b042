/* The floor for discarding a long line: a bare loop of 256-byte reads of
   standard input until its end, doing nothing with the bytes. */
#include <unistd.h>

int main(void) {
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
