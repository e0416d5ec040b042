// The hook DLL of the tests' fault injector (win32_faults.cpp loads it into
// the program at its entry point). On loading, it reads the rules from
// PHONEBOOK_API_FAULTS and points the entries of the program's import
// address table for the functions it can reroute (FUNCTION below: every one
// that the program imports, rule or none) at replacements here, which
// count the program's calls and, at the call a rule names, fail or answer
// as the rule says; every other call goes on to the real function.
//
// A run that makes more than 100 calls of one of them loops, whether it
// spins or sleeps between its calls: no run under the injector makes more
// than a dozen (a faults table run makes at most 8 of WriteFile, 6 of
// CompareStringA). The call past the limit names the function on standard
// error and ends the program with status 123 instead of its own.
//
// A rule is [?]FUNCTION[@HANDLE]:WHEN:ACTION. WHEN is N, the Nth call the
// program makes of FUNCTION (from 1, every call counted, whatever its
// handle), or * for every call. ACTION is one of
//   fail=E     the call fails: SetLastError(E) and the function's failure
//              value (FALSE, 0); E may be 0, a failure without an error code
//   short=K    WriteFile only: the real WriteFile is given all but the last
//              K bytes, and what it reports is the call's result
//   empty      ReadFile only: it succeeds with 0 bytes, reading nothing
//   answer=V   GetConsoleMode: succeeds with the mode V; GetConsoleOutputCP,
//              GetConsoleCP: the code page V; CompareStringA: the result V
// HANDLE, for WriteFile, ReadFile and GetConsoleMode, is in, out or err:
// the rule applies only to a call on that standard handle of the program
// (GetStdHandle's at the call), so that a call on another handle goes on
// to the real function.
// FUNCTION is one of WriteFile, ReadFile, GetConsoleMode,
// GetConsoleOutputCP, GetConsoleCP and CompareStringA, and must be among
// what the program imports from kernel32.dll (or an api-ms-win-* set), or
// the DLL does not load; every rule must fire. With a leading ?, a rule
// need do neither: one whose function the program does not import does
// nothing, and one that never applies to a call is not named at the end.
// When a rule applies to one call, the first rule of that function whose
// WHEN and HANDLE match it is the one applied.
//
// What it cannot reroute: a call that does not go through the program's own
// import table (one that the C runtime, msvcrt, or another DLL makes of
// its own; one made through GetProcAddress), a function imported by
// ordinal or from a DLL whose imports have no lookup table, and any call
// made before the program's entry point (TLS callbacks).
//
// The program's ExitProcess is always rerouted: when it is called, each
// rule without a ? that never fired is named on standard error, and the
// process ends with status 123 instead of its own. A program that ends
// without calling its ExitProcess (a crash, or the C runtime's exit) is not
// checked; the program under test ends every run through its own
// ExitProcess.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

constexpr UINT kInjectorFailed = 123;

enum Function {
  kWriteFile,
  kReadFile,
  kGetConsoleMode,
  kGetConsoleOutputCP,
  kGetConsoleCP,
  kCompareStringA,
  kExitProcess,  // always rerouted; no rule names it
  kFunctionCount,
};

enum class Action { kFail, kShort, kEmpty, kAnswer };

struct Rule {
  Function function;
  unsigned long when;  // 0: every call
  Action action;
  unsigned long value;
  DWORD handle;  // the standard handle a call must be on (STD_..._HANDLE), or 0: any
  bool optional;
  bool active;  // its function is imported, so it is in force
  bool fired;
  char text[64];
};

constexpr int kMostRules = 16;  // as the message on more rules says
Rule g_rules[kMostRules];
int g_rule_count = 0;

struct Reroute {
  const char* name = "";
  void* hook = nullptr;
  void* real = nullptr;     // the import table's entry before it was rewritten
  void** entry = nullptr;   // the entry, when the program imports the function
  unsigned long calls = 0;  // the program's calls of it so far
};
Reroute g_reroutes[kFunctionCount];

// Writes the pieces of a message to standard error through this DLL's own
// imports, which are never rerouted.
void Say(std::initializer_list<const char*> pieces) {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  for (const char* piece : pieces) {
    DWORD written = 0;
    static_cast<void>(
        WriteFile(error, piece, static_cast<DWORD>(std::strlen(piece)), &written, nullptr));
  }
}

template <typename F>
F Real(Function function) {
  return reinterpret_cast<F>(g_reroutes[function].real);
}

// The most calls of one function that a run may make (the top of this file
// says why so few); the message past them names the number.
constexpr unsigned long kMostCalls = 100;

// The rule that applies to this call of `function` on `handle` (null for a
// function that takes none), which it counts, or null. The call past
// kMostCalls ends the program instead.
Rule* Take(Function function, HANDLE handle = nullptr) {
  const unsigned long call = ++g_reroutes[function].calls;
  if (call > kMostCalls) {
    Say({"win32_faults: the program called ", g_reroutes[function].name,
         " more than 100 times, far more than any run does: it loops\n"});
    Real<decltype(&ExitProcess)>(kExitProcess)(kInjectorFailed);
  }
  for (int i = 0; i < g_rule_count; ++i) {
    Rule& rule = g_rules[i];
    if (rule.active && rule.function == function && (rule.when == 0 || rule.when == call) &&
        (rule.handle == 0 || GetStdHandle(rule.handle) == handle)) {
      rule.fired = true;
      return &rule;
    }
  }
  return nullptr;
}

BOOL WINAPI HookWriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  const auto real = Real<decltype(&WriteFile)>(kWriteFile);
  const Rule* rule = Take(kWriteFile, file);
  if (rule == nullptr) return real(file, data, size, written, overlapped);
  if (rule->action == Action::kShort) {
    const DWORD given = size > rule->value ? size - static_cast<DWORD>(rule->value) : 0;
    return real(file, data, given, written, overlapped);
  }
  if (written != nullptr) *written = 0;
  SetLastError(static_cast<DWORD>(rule->value));
  return FALSE;
}

BOOL WINAPI HookReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got,
                         LPOVERLAPPED overlapped) {
  const auto real = Real<decltype(&ReadFile)>(kReadFile);
  const Rule* rule = Take(kReadFile, file);
  if (rule == nullptr) return real(file, buffer, size, got, overlapped);
  if (got != nullptr) *got = 0;
  if (rule->action == Action::kEmpty) return TRUE;
  SetLastError(static_cast<DWORD>(rule->value));
  return FALSE;
}

BOOL WINAPI HookGetConsoleMode(HANDLE handle, LPDWORD mode) {
  const auto real = Real<decltype(&GetConsoleMode)>(kGetConsoleMode);
  const Rule* rule = Take(kGetConsoleMode, handle);
  if (rule == nullptr) return real(handle, mode);
  if (rule->action == Action::kAnswer) {
    *mode = static_cast<DWORD>(rule->value);
    return TRUE;
  }
  SetLastError(static_cast<DWORD>(rule->value));
  return FALSE;
}

// The console's output or input code page, as `function`'s rule says.
UINT CodePage(Function function) {
  const auto real = Real<decltype(&GetConsoleCP)>(function);
  const Rule* rule = Take(function);
  if (rule == nullptr) return real();
  if (rule->action == Action::kAnswer) return static_cast<UINT>(rule->value);
  SetLastError(static_cast<DWORD>(rule->value));
  return 0;
}

UINT WINAPI HookGetConsoleOutputCP() { return CodePage(kGetConsoleOutputCP); }

UINT WINAPI HookGetConsoleCP() { return CodePage(kGetConsoleCP); }

int WINAPI HookCompareStringA(LCID locale, DWORD flags, PCNZCH a, int a_length, PCNZCH b,
                              int b_length) {
  const auto real = Real<decltype(&CompareStringA)>(kCompareStringA);
  const Rule* rule = Take(kCompareStringA);
  if (rule == nullptr) return real(locale, flags, a, a_length, b, b_length);
  if (rule->action == Action::kAnswer) return static_cast<int>(rule->value);
  SetLastError(static_cast<DWORD>(rule->value));
  return 0;
}

void WINAPI HookExitProcess(UINT status) {
  const auto real = Real<decltype(&ExitProcess)>(kExitProcess);
  bool all_fired = true;
  for (int i = 0; i < g_rule_count; ++i) {
    if (g_rules[i].active && !g_rules[i].optional && !g_rules[i].fired) {
      Say({"win32_faults: the rule ", g_rules[i].text, " never fired\n"});
      all_fired = false;
    }
  }
  real(all_fired ? status : kInjectorFailed);
}

void NameReroutes() {
  const auto name = [](Function function, const char* text, void* hook) {
    g_reroutes[function].name = text;
    g_reroutes[function].hook = hook;
  };
  name(kWriteFile, "WriteFile", reinterpret_cast<void*>(&HookWriteFile));
  name(kReadFile, "ReadFile", reinterpret_cast<void*>(&HookReadFile));
  name(kGetConsoleMode, "GetConsoleMode", reinterpret_cast<void*>(&HookGetConsoleMode));
  name(kGetConsoleOutputCP, "GetConsoleOutputCP", reinterpret_cast<void*>(&HookGetConsoleOutputCP));
  name(kGetConsoleCP, "GetConsoleCP", reinterpret_cast<void*>(&HookGetConsoleCP));
  name(kCompareStringA, "CompareStringA", reinterpret_cast<void*>(&HookCompareStringA));
  name(kExitProcess, "ExitProcess", reinterpret_cast<void*>(&HookExitProcess));
}

bool ParseNumber(const char* text, unsigned long* value) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  *value = std::strtoul(text, &end, 10);
  return *end == '\0';
}

// Reads one rule (see the top of this file); false, having said why, when
// it cannot.
bool ParseRule(const char* text, Rule* rule) {
  *rule = {};
  const std::size_t length = std::strlen(text);
  if (length >= sizeof rule->text) {
    Say({"win32_faults: the rule ", text, " is too long\n"});
    return false;
  }
  std::memcpy(rule->text, text, length + 1);
  char copy[sizeof rule->text];
  std::memcpy(copy, text, length + 1);
  char* name = copy;
  if (*name == '?') {
    rule->optional = true;
    ++name;
  }
  char* when = std::strchr(name, ':');
  char* action = when != nullptr ? std::strchr(when + 1, ':') : nullptr;
  if (action == nullptr) {
    Say({"win32_faults: the rule ", text, " is not FUNCTION[@HANDLE]:WHEN:ACTION\n"});
    return false;
  }
  *when++ = '\0';
  *action++ = '\0';
  char* handle = std::strchr(name, '@');
  if (handle != nullptr) *handle++ = '\0';
  int function = 0;
  while (function < kExitProcess && std::strcmp(g_reroutes[function].name, name) != 0) ++function;
  if (function == kExitProcess) {
    Say({"win32_faults: the rule ", text, " names a function that cannot be rerouted\n"});
    return false;
  }
  rule->function = static_cast<Function>(function);
  if (handle != nullptr) {
    const bool takes_handle = rule->function == kWriteFile || rule->function == kReadFile ||
                              rule->function == kGetConsoleMode;
    if (takes_handle && std::strcmp(handle, "in") == 0) {
      rule->handle = STD_INPUT_HANDLE;
    } else if (takes_handle && std::strcmp(handle, "out") == 0) {
      rule->handle = STD_OUTPUT_HANDLE;
    } else if (takes_handle && std::strcmp(handle, "err") == 0) {
      rule->handle = STD_ERROR_HANDLE;
    } else {
      Say({"win32_faults: the rule ", text, " names no standard handle that its function takes\n"});
      return false;
    }
  }
  if (std::strcmp(when, "*") != 0 && (!ParseNumber(when, &rule->when) || rule->when == 0)) {
    Say({"win32_faults: the rule ", text, " has no call N >= 1 or *\n"});
    return false;
  }
  char* value = std::strchr(action, '=');
  if (value != nullptr) *value++ = '\0';
  bool fits = false;
  if (std::strcmp(action, "fail") == 0) {
    rule->action = Action::kFail;
    fits = true;
  } else if (std::strcmp(action, "short") == 0) {
    rule->action = Action::kShort;
    fits = rule->function == kWriteFile;
  } else if (std::strcmp(action, "empty") == 0) {
    rule->action = Action::kEmpty;
    fits = rule->function == kReadFile;
  } else if (std::strcmp(action, "answer") == 0) {
    rule->action = Action::kAnswer;
    fits = rule->function != kWriteFile && rule->function != kReadFile;
  }
  const bool takes_value = rule->action != Action::kEmpty;
  if (!fits || takes_value != (value != nullptr) ||
      (value != nullptr && !ParseNumber(value, &rule->value))) {
    Say({"win32_faults: the rule ", text, " has no action that its function takes\n"});
    return false;
  }
  return true;
}

bool ParseRules() {
  char rules[1024];
  const DWORD length = GetEnvironmentVariableA("PHONEBOOK_API_FAULTS", rules, sizeof rules);
  if (length >= sizeof rules || (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)) {
    Say({"win32_faults: PHONEBOOK_API_FAULTS is not set, or too long\n"});
    return false;
  }
  rules[length] = '\0';
  // The program is given the environment it would have had.
  static_cast<void>(SetEnvironmentVariableA("PHONEBOOK_API_FAULTS", nullptr));
  char* context = nullptr;
  for (char* text = strtok_s(rules, " ", &context); text != nullptr;
       text = strtok_s(nullptr, " ", &context)) {
    if (g_rule_count == kMostRules) {
      Say({"win32_faults: more than 16 rules\n"});
      return false;
    }
    if (!ParseRule(text, &g_rules[g_rule_count])) return false;
    ++g_rule_count;
  }
  return true;
}

bool IsKernel32(const char* dll) {
  return _stricmp(dll, "kernel32.dll") == 0 || _strnicmp(dll, "api-ms-win-", 11) == 0;
}

// Finds the program's import table entry of each function that can be
// rerouted.
void FindEntries() {
  auto* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return;
  for (auto* dll = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       dll->Name != 0; ++dll) {
    if (!IsKernel32(reinterpret_cast<const char*>(base + dll->Name))) continue;
    // The names are in the lookup table, which the loader leaves as it was.
    if (dll->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->OriginalFirstThunk);
    auto* entries = reinterpret_cast<IMAGE_THUNK_DATA*>(base + dll->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++entries) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* by_name =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      for (Reroute& reroute : g_reroutes) {
        if (std::strcmp(reroute.name, reinterpret_cast<const char*>(by_name->Name)) == 0) {
          reroute.entry = reinterpret_cast<void**>(&entries->u1.Function);
        }
      }
    }
  }
}

bool Rewrite(Reroute& reroute) {
  DWORD old = 0;
  if (!VirtualProtect(reroute.entry, sizeof(void*), PAGE_READWRITE, &old)) {
    Say({"win32_faults: VirtualProtect on the entry of ", reroute.name, " failed\n"});
    return false;
  }
  reroute.real = *reroute.entry;
  *reroute.entry = reroute.hook;
  DWORD unused = 0;
  static_cast<void>(VirtualProtect(reroute.entry, sizeof(void*), old, &unused));
  return true;
}

bool Install() {
  NameReroutes();
  if (!ParseRules()) return false;
  FindEntries();
  for (int i = 0; i < g_rule_count; ++i) {
    Rule& rule = g_rules[i];
    rule.active = g_reroutes[rule.function].entry != nullptr;
    if (!rule.active && !rule.optional) {
      Say({"win32_faults: ", g_reroutes[rule.function].name, ", the function of the rule ",
           rule.text, ", is not among the program's imports from kernel32\n"});
      return false;
    }
  }
  if (g_reroutes[kExitProcess].entry == nullptr) {
    Say({"win32_faults: ExitProcess is not among the program's imports from kernel32\n"});
    return false;
  }
  // Every function imported is rerouted, so that its calls are counted.
  for (Reroute& reroute : g_reroutes) {
    if (reroute.entry != nullptr && !Rewrite(reroute)) return false;
  }
  return true;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE dll, DWORD reason, LPVOID) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  DisableThreadLibraryCalls(dll);
  return Install() ? TRUE : FALSE;
}
