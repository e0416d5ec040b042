/* The floor for one found lookup: the least a process can do for it. It
   writes the same prompt, makes one read, loads the collation from the
   environment, makes one comparison and writes the same result lines. */
#include <locale.h>
#include <string.h>
#include <unistd.h>

static void put(const char* text, size_t length) {
  if (write(1, text, length) < 0) _exit(1);
}

int main(void) {
  static const char prompt[] = "Enter the name to search for\r\n";
  put(prompt, sizeof prompt - 1);

  char reply[257];
  ssize_t got = read(0, reply, 256);
  size_t length = 0;
  while (got > 0 && length < (size_t)got && reply[length] != '\r' && reply[length] != '\n') {
    ++length;
  }
  reply[length] = '\0';

  (void)setlocale(LC_COLLATE, "");
  if (strcoll("Fennow", reply) == 0) {
    static const char got_it[] = "got it!\r\n";
    static const char before[] = "The name ";
    static const char after[] = " is in the book\r\n";
    static const char number[] = "The number is 555-2377\r\n";
    char line[sizeof before + 256 + sizeof after];
    memcpy(line, before, sizeof before - 1);
    memcpy(line + sizeof before - 1, reply, length);
    memcpy(line + sizeof before - 1 + length, after, sizeof after - 1);
    put(got_it, sizeof got_it - 1);
    put(line, sizeof before - 1 + length + sizeof after - 1);
    put(number, sizeof number - 1);
  }
  return 0;
}
