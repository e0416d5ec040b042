// The tests' fault injector for Windows programs: runs a program, unchanged,
// with some of the functions it imports from kernel32 rerouted so that a
// chosen call fails or answers otherwise (win32_faults_hook.cpp holds the
// rules and the replacements).
//
// Usage: win32_faults [RULE...] PROGRAM
//
// How it enters the program. PROGRAM is started under the debugging
// interface (DEBUG_ONLY_THIS_PROCESS) on this process's standard handles.
// A breakpoint on its entry point, read from its image's headers, stops
// its first thread once the loader has filled its import address table
// and before its entry point has run (the start-up code of its C runtime
// included; only the C runtime's TLS callbacks, which the loader calls, run
// before it). With that thread held (SuspendThread), a
// thread of this process's making in the program loads the hook DLL
// (CreateRemoteThread on LoadLibraryA); the DLL reads the rules from
// PHONEBOOK_API_FAULTS, which this process sets to RULE... joined by
// spaces, rewrites the entries, and takes the variable out of the
// program's environment again. Then this process stops debugging the
// program, lets its first thread go on from the entry point and waits for
// it to end. Its exit status is the program's.
//
// A failure of its own is told on standard error with status 123 (the
// program under test ends only with 0 or 217): it could not start the
// program, the DLL did not load (the DLL says why: a rule it cannot read,
// a function the program does not import), or the program ended before
// the DLL had done its part. The DLL ends the program with 123 when a rule
// that had to fire never fired, and when the program calls a function that
// it reroutes far more often than any run does: it loops
// (win32_faults_hook.cpp).

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr UINT kInjectorFailed = 123;

[[noreturn]] void Fail(const std::string& what) {
  const unsigned long error = GetLastError();
  static_cast<void>(std::fprintf(stderr, "win32_faults: %s (error %lu)\n", what.c_str(), error));
  static_cast<void>(std::fflush(stderr));
  ExitProcess(kInjectorFailed);
}

std::string HookPath() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length == sizeof path) Fail("GetModuleFileName");
  std::string dll(path, length);
  const std::size_t slash = dll.find_last_of("\\/");
  dll.erase(slash == std::string::npos ? 0 : slash + 1);
  dll += "win32_faults_hook.dll";
  if (GetFileAttributesA(dll.c_str()) == INVALID_FILE_ATTRIBUTES) Fail("no " + dll);
  return dll;
}

BYTE* EntryPoint(HANDLE process, BYTE* base) {
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS nt;
  if (!ReadProcessMemory(process, base, &dos, sizeof dos, nullptr) ||
      dos.e_magic != IMAGE_DOS_SIGNATURE ||
      !ReadProcessMemory(process, base + dos.e_lfanew, &nt, sizeof nt, nullptr) ||
      nt.Signature != IMAGE_NT_SIGNATURE) {
    Fail("the program's image headers");
  }
  // A program of the other word size would have headers of another layout.
  if (nt.FileHeader.SizeOfOptionalHeader < sizeof nt.OptionalHeader ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC) {
    SetLastError(ERROR_BAD_EXE_FORMAT);
    Fail("the program is not of this injector's word size");
  }
  return base + nt.OptionalHeader.AddressOfEntryPoint;
}

// An inheritable copy of this process's standard handle `which`, which the
// program is given as its own.
HANDLE OwnHandle(DWORD which) {
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return own;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    Fail("DuplicateHandle");
  }
  return copy;
}

void SetInstructionPointer(HANDLE thread, const BYTE* address) {
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_CONTROL;
  if (!GetThreadContext(thread, &context)) Fail("GetThreadContext");
#ifdef _WIN64
  context.Rip = reinterpret_cast<DWORD64>(address);
#else
  context.Eip = reinterpret_cast<DWORD>(address);
#endif
  if (!SetThreadContext(thread, &context)) Fail("SetThreadContext");
}

class Injection {
 public:
  explicit Injection(std::string dll) : dll_(std::move(dll)) {}

  // Runs the program up to its entry point, loads the DLL into it, and
  // leaves its first thread held there; returns the process.
  HANDLE Enter(const std::string& program) {
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = OwnHandle(STD_INPUT_HANDLE);
    start.hStdOutput = OwnHandle(STD_OUTPUT_HANDLE);
    start.hStdError = OwnHandle(STD_ERROR_HANDLE);
    std::string command_line = "\"" + program + "\"";
    PROCESS_INFORMATION created = {};
    if (!CreateProcessA(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr, &start, &created)) {
      Fail("CreateProcess " + program);
    }
    process_ = created.hProcess;
    thread_ = created.hThread;
    process_id_ = created.dwProcessId;
    thread_id_ = created.dwThreadId;
    // The program is ended with this process if it ends before the DLL
    // has done its part.
    DebugSetProcessKillOnExit(TRUE);
    while (stage_ != Stage::kLoaded) Next();
    return process_;
  }

  // Lets the program go on from its entry point, no longer debugged.
  void Release() {
    DebugSetProcessKillOnExit(FALSE);
    if (!DebugActiveProcessStop(process_id_)) Fail("DebugActiveProcessStop");
    if (ResumeThread(thread_) == static_cast<DWORD>(-1)) Fail("ResumeThread");
    CloseHandle(thread_);
  }

 private:
  enum class Stage { kToEntry, kLoading, kLoaded };

  // Waits for the next debugging event and answers it.
  void Next() {
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, INFINITE)) Fail("WaitForDebugEvent");
    DWORD answer = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT:
        if (event.u.CreateProcessInfo.hFile != nullptr)
          CloseHandle(event.u.CreateProcessInfo.hFile);
        SetBreakpoint(static_cast<BYTE*>(event.u.CreateProcessInfo.lpBaseOfImage));
        break;
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        const bool ours = record.ExceptionCode == EXCEPTION_BREAKPOINT &&
                          record.ExceptionAddress == entry_ && stage_ == Stage::kToEntry;
        if (ours) {
          AtEntry(event.dwThreadId);
        } else if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
          // Not ours to handle: the program's own handlers see it.
          answer = DBG_EXCEPTION_NOT_HANDLED;
        }
        break;
      }
      case EXIT_THREAD_DEBUG_EVENT:
        if (stage_ == Stage::kLoading && event.dwThreadId == loader_id_) Loaded();
        break;
      case EXIT_PROCESS_DEBUG_EVENT:
        SetLastError(ERROR_PROCESS_ABORTED);
        Fail("the program ended, status " + std::to_string(event.u.ExitProcess.dwExitCode) +
             ", before the hook DLL was in it");
      default:
        break;
    }
    if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, answer)) {
      Fail("ContinueDebugEvent");
    }
  }

  void SetBreakpoint(BYTE* base) {
    entry_ = EntryPoint(process_, base);
    const BYTE breakpoint = 0xCC;
    if (!ReadProcessMemory(process_, entry_, &saved_, 1, nullptr) ||
        !WriteProcessMemory(process_, entry_, &breakpoint, 1, nullptr) ||
        !FlushInstructionCache(process_, entry_, 1)) {
      Fail("a breakpoint at the program's entry point");
    }
  }

  // The first thread is at the entry point: the entry's byte comes back,
  // the thread is held there, and a thread of ours loads the DLL.
  void AtEntry(DWORD thread_id) {
    if (thread_id != thread_id_) {
      SetLastError(ERROR_INVALID_THREAD_ID);
      Fail("another thread than the first reached the entry point");
    }
    if (!WriteProcessMemory(process_, entry_, &saved_, 1, nullptr) ||
        !FlushInstructionCache(process_, entry_, 1)) {
      Fail("restoring the program's entry point");
    }
    SetInstructionPointer(thread_, entry_);
    if (SuspendThread(thread_) == static_cast<DWORD>(-1)) Fail("SuspendThread");
    void* name = VirtualAllocEx(process_, nullptr, dll_.size() + 1, MEM_COMMIT | MEM_RESERVE,
                                PAGE_READWRITE);
    if (name == nullptr ||
        !WriteProcessMemory(process_, name, dll_.c_str(), dll_.size() + 1, nullptr)) {
      Fail("the DLL's name in the program");
    }
    // kernel32 is at the same address in every process of a session.
    const auto load_library = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "LoadLibraryA")));
    loader_ = CreateRemoteThread(process_, nullptr, 0, load_library, name, 0, &loader_id_);
    if (loader_ == nullptr) Fail("CreateRemoteThread");
    stage_ = Stage::kLoading;
  }

  // The thread that loaded the DLL has ended; its status is LoadLibraryA's
  // result (its low 32 bits), 0 when the DLL did not load.
  void Loaded() {
    DWORD loaded = 0;
    if (!GetExitCodeThread(loader_, &loaded)) Fail("GetExitCodeThread");
    CloseHandle(loader_);
    if (loaded == 0) {
      SetLastError(ERROR_DLL_INIT_FAILED);
      Fail("the hook DLL did not load into the program: " + dll_);
    }
    stage_ = Stage::kLoaded;
  }

  std::string dll_;
  HANDLE process_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD process_id_ = 0;
  DWORD thread_id_ = 0;
  BYTE* entry_ = nullptr;
  BYTE saved_ = 0;
  HANDLE loader_ = nullptr;
  DWORD loader_id_ = 0;
  Stage stage_ = Stage::kToEntry;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    static_cast<void>(std::fprintf(stderr, "usage: win32_faults [RULE...] PROGRAM\n"));
    return static_cast<int>(kInjectorFailed);
  }
  std::string rules;
  for (int i = 1; i < argc - 1; ++i) {
    if (!rules.empty()) rules += ' ';
    rules += argv[i];
  }
  if (!SetEnvironmentVariableA("PHONEBOOK_API_FAULTS", rules.c_str())) {
    Fail("SetEnvironmentVariable");
  }
  Injection injection(HookPath());
  HANDLE process = injection.Enter(argv[argc - 1]);
  injection.Release();
  DWORD status = 0;
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &status)) {
    Fail("wait for the program");
  }
  ExitProcess(status);
}
