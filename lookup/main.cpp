// The phonebook program: asks for a name, looks it up, answers, and ends.

#include "lookup/lookup_run.h"
#include "platform/platform.h"

int main() {
  phonebook::Platform& platform = phonebook::DefaultPlatform();
  platform.EndProcess(phonebook::RunLookup(platform));
}
