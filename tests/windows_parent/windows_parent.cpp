// A Windows parent for the black-box tests: starts the program under test
// with CreateProcess on standard handles made the Windows way, hands back
// what it wrote, and ends with its exit status.
//
// Usage: windows_parent [OPTION...] IN OUT PROGRAM [ARG...]
// The options come first, in any order, and are done in the order given:
//   --code-page=N        sets the output code page of this process's console
//                        (which the program shares) to N before the start;
//                        this process must have a console
//   --type=FILE          types the bytes of FILE into this process's console
//                        input buffer (CONIN$) before the start, as typed=
//                        does, whatever IN is; this process must have a
//                        console
//   --output-mode=N      sets the mode of this process's console screen
//   --input-mode=N       buffer (CONOUT$), or of its input buffer (CONIN$),
//                        to N (decimal, or hexadecimal after 0x) before the
//                        start; this process must have a console
//   --tell-console       once the program has ended, writes on this
//                        process's standard output, after all else it
//                        writes there, three lines, each ending with CR LF:
//                        "windows_parent: output mode 0xN at the start, 0xM
//                        at the end", N being the mode of the console's
//                        screen buffer just before the start and M after
//                        the end, in upper-case hexadecimal; the same for
//                        its "input mode"; and "windows_parent: typed and
//                        not read: \"TEXT\"", TEXT being the characters of
//                        the key presses that the console's input buffer
//                        still holds (which this takes out of it),
//                        printable ASCII as it is and any other byte as
//                        \xNN; this process must have a console
//   IN   inherit         this process's own standard input
//        pipe            an anonymous pipe into which this process writes,
//                        once the program has started, what it read from
//                        its own standard input, then closes its writing end
//        null            no handle (NULL)
//        nul             the NUL device
//        read-only=FILE  the file FILE, opened for reading only
//        write-only=FILE the file FILE, opened for writing only
//        typed=FILE      the console's input buffer (CONIN$), with the bytes
//                        of FILE typed into it (WriteConsoleInput, a key
//                        press and release each, CR being Enter) before the
//                        start; this process must have a console
//        no-wait-client  a named pipe's client end in no-wait mode, with
//                        nothing written; the server end stays open, unwritten,
//                        until the program has ended
//        message-client  a named pipe's client end in message read mode,
//                        holding what this process reads from its own standard
//                        input as one message; the server end is closed once
//                        the program has started
//        server-after-client   a named pipe's server end whose client opened
//                              it and closed it again
//        server-disconnected   a named pipe's server end that a client opened
//                              and DisconnectNamedPipe then cut off
//        server-unopened       a named pipe's server end that no client has
//                              opened
//   OUT  inherit         this process's own standard output
//        console         the console's screen buffer (CONOUT$), opened for
//                        reading and writing; once the program has ended,
//                        this process writes on its own standard output
//                        the line "windows_parent: output code page N at
//                        the start, M at the end" (CR LF), N being the
//                        console's output code page before the start and
//                        M after the end; this process must have a console
//        pipe            an anonymous pipe, read to its end and copied to
//                        this process's standard output
//        vanished        an anonymous pipe whose reading end is closed
//                        before the start
//        null            no handle (NULL)
//        nul             the NUL device, opened for writing
//        read-only=FILE  the file FILE, opened for reading only
//        console-input   the console's input buffer (CONIN$), opened for
//                        reading and writing: a console handle that
//                        answers GetConsoleMode but takes no output
//        no-wait-full    a named pipe's client end in no-wait mode whose
//                        server end has 64 bytes of buffer and is read only
//                        once the program has ended, then copied to this
//                        process's standard output
// The program is started with ARG... after its name on its command line,
// each in double quotes (none may hold one). The program's standard error
// is this process's. A failure of this process
// itself is told on its standard error. Until CreateProcess has started the
// program (a failure of CreateProcess itself included), it is followed by
// the line "windows_parent: the program was not started" and the status is
// 126: the program never ran. Once the program has started, the status is
// 125.

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Set once CreateProcess has started the program.
bool g_started = false;

[[noreturn]] void Fail(const std::string& what) {
  const unsigned long error = GetLastError();
  static_cast<void>(std::fprintf(stderr, "windows_parent: %s: error %lu\n", what.c_str(), error));
  if (!g_started) {
    static_cast<void>(std::fprintf(stderr, "windows_parent: the program was not started\n"));
    ExitProcess(126);
  }
  ExitProcess(125);
}

SECURITY_ATTRIBUTES g_inherited = {sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// An inheritable copy of this process's standard handle `which`.
HANDLE OwnHandle(DWORD which) {
  HANDLE copy = nullptr;
  HANDLE own = GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return own;
  if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    Fail("DuplicateHandle");
  }
  return copy;
}

// An anonymous pipe: the program inherits its reading end when
// `program_reads`, else its writing end; the other end stays this
// process's own.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};
Pipe MakePipe(bool program_reads) {
  Pipe pipe;
  if (!CreatePipe(&pipe.read, &pipe.write, &g_inherited, 0)) Fail("CreatePipe");
  if (!SetHandleInformation(program_reads ? pipe.write : pipe.read, HANDLE_FLAG_INHERIT, 0)) {
    Fail("SetHandleInformation");
  }
  return pipe;
}

HANDLE OpenFile(const std::string& path, DWORD access) {
  HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &g_inherited,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("CreateFile " + path);
  return file;
}

// A named pipe: its server end and, once opened, its client end. The end
// the program gets is inheritable; the other stays this process's own.
struct NamedPipe {
  std::string name;
  HANDLE server = nullptr;
  HANDLE client = nullptr;
};

// Makes a named pipe of its own name: its server end, for `direction`
// (PIPE_ACCESS_INBOUND: the server reads) with `type` (byte or message) and
// `buffer` bytes of buffer each way, inheritable when `program_has_server`.
NamedPipe MakeNamedPipe(DWORD direction, DWORD type, DWORD buffer, bool program_has_server) {
  static int count = 0;
  NamedPipe pipe;
  pipe.name = "\\\\.\\pipe\\phonebook-" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(++count);
  SECURITY_ATTRIBUTES* inherit = program_has_server ? &g_inherited : nullptr;
  pipe.server = CreateNamedPipeA(pipe.name.c_str(), direction, type | PIPE_WAIT, 1, buffer, buffer,
                                 0, inherit);
  if (pipe.server == INVALID_HANDLE_VALUE) Fail("CreateNamedPipe " + pipe.name);
  return pipe;
}

// Opens the client end of `pipe` for `access`, inheritable when it is the
// program's, and sets its `mode` (no-wait, message read mode) when that is
// not 0.
void OpenClient(NamedPipe& pipe, DWORD access, bool program_has_client, DWORD mode) {
  pipe.client = CreateFileA(pipe.name.c_str(), access | FILE_WRITE_ATTRIBUTES, 0,
                            program_has_client ? &g_inherited : nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe.client == INVALID_HANDLE_VALUE) Fail("CreateFile " + pipe.name);
  if (mode != 0 && !SetNamedPipeHandleState(pipe.client, &mode, nullptr, nullptr)) {
    Fail("SetNamedPipeHandleState " + pipe.name);
  }
}

// Reads `handle` until a read gives nothing or fails (its end, a broken
// pipe, or any other failure).
std::string ReadAll(HANDLE handle) {
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    bytes.append(buffer, got);
  }
  return bytes;
}

void WriteAll(HANDLE handle, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD wrote = 0;
    if (!WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &wrote,
                   nullptr) ||
        wrote == 0) {
      Fail("WriteFile");
    }
    done += wrote;
  }
}

// Types `bytes` into the console input buffer `console`, as a keyboard
// would: for each byte a key press and its release.
void Type(HANDLE console, const std::string& bytes) {
  std::vector<INPUT_RECORD> records;
  for (const char byte : bytes) {
    const SHORT key = VkKeyScanA(byte);
    for (const BOOL down : {TRUE, FALSE}) {
      INPUT_RECORD record = {};
      record.EventType = KEY_EVENT;
      record.Event.KeyEvent.bKeyDown = down;
      record.Event.KeyEvent.wRepeatCount = 1;
      record.Event.KeyEvent.wVirtualKeyCode = key == -1 ? 0 : static_cast<WORD>(key & 0xFF);
      record.Event.KeyEvent.wVirtualScanCode =
          static_cast<WORD>(MapVirtualKeyA(record.Event.KeyEvent.wVirtualKeyCode, MAPVK_VK_TO_VSC));
      record.Event.KeyEvent.uChar.AsciiChar = byte;
      records.push_back(record);
    }
  }
  DWORD written = 0;
  if (!WriteConsoleInputA(console, records.data(), static_cast<DWORD>(records.size()), &written) ||
      written != records.size()) {
    Fail("WriteConsoleInput");
  }
}

std::string FileBytes(const std::string& path) {
  HANDLE file = OpenFile(path, GENERIC_READ);
  std::string bytes = ReadAll(file);
  CloseHandle(file);
  return bytes;
}

// The value of `choice` after "word=", when it starts so.
bool Takes(const std::string& choice, const std::string& word, std::string* value) {
  if (choice.rfind(word + "=", 0) != 0) return false;
  *value = choice.substr(word.size() + 1);
  return true;
}

// The mode of the console's screen buffer or input buffer (`device`
// CONOUT$ or CONIN$).
DWORD ConsoleMode(const char* device) {
  HANDLE console = OpenFile(device, GENERIC_READ | GENERIC_WRITE);
  DWORD mode = 0;
  if (!GetConsoleMode(console, &mode)) Fail(std::string("GetConsoleMode ") + device);
  CloseHandle(console);
  return mode;
}

void SetConsoleModeOf(const char* device, DWORD mode) {
  HANDLE console = OpenFile(device, GENERIC_READ | GENERIC_WRITE);
  if (!SetConsoleMode(console, mode)) Fail(std::string("SetConsoleMode ") + device);
  CloseHandle(console);
}

// The modes of the console's screen buffer and of its input buffer.
struct ConsoleModes {
  DWORD output = 0;
  DWORD input = 0;
};

ConsoleModes CurrentModes() { return {ConsoleMode("CONOUT$"), ConsoleMode("CONIN$")}; }

// The characters of the key presses that the console's input buffer holds,
// taken out of it, printable ASCII as they are and any other byte as \xNN.
std::string TakeTyped() {
  HANDLE console = OpenFile("CONIN$", GENERIC_READ | GENERIC_WRITE);
  std::string typed;
  DWORD waiting = 0;
  while (GetNumberOfConsoleInputEvents(console, &waiting) && waiting > 0) {
    INPUT_RECORD records[64];
    DWORD got = 0;
    if (!ReadConsoleInputA(console, records, 64, &got)) Fail("ReadConsoleInput");
    for (DWORD i = 0; i < got; ++i) {
      const INPUT_RECORD& record = records[i];
      if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
      const auto byte = static_cast<unsigned char>(record.Event.KeyEvent.uChar.AsciiChar);
      char escaped[5];
      static_cast<void>(std::snprintf(escaped, sizeof escaped, "\\x%02X", byte));
      typed += byte >= 0x20 && byte < 0x7F ? std::string(1, static_cast<char>(byte)) : escaped;
    }
  }
  CloseHandle(console);
  return typed;
}

std::string Hex(DWORD value) {
  char text[16];
  static_cast<void>(std::snprintf(text, sizeof text, "0x%lX", value));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  bool tell_console = false;
  for (std::string value; argc > 1 && std::string(argv[1]).rfind("--", 0) == 0; --argc, ++argv) {
    const std::string option = argv[1];
    if (Takes(option, "--code-page", &value)) {
      if (!SetConsoleOutputCP(static_cast<UINT>(std::stoul(value)))) Fail("SetConsoleOutputCP");
    } else if (Takes(option, "--type", &value)) {
      HANDLE console = OpenFile("CONIN$", GENERIC_READ | GENERIC_WRITE);
      Type(console, FileBytes(value));
      CloseHandle(console);
    } else if (Takes(option, "--output-mode", &value)) {
      SetConsoleModeOf("CONOUT$", static_cast<DWORD>(std::stoul(value, nullptr, 0)));
    } else if (Takes(option, "--input-mode", &value)) {
      SetConsoleModeOf("CONIN$", static_cast<DWORD>(std::stoul(value, nullptr, 0)));
    } else if (option == "--tell-console") {
      tell_console = true;
    } else {
      SetLastError(ERROR_INVALID_PARAMETER);
      Fail("option " + option);
    }
  }
  if (argc < 4) {
    static_cast<void>(
        std::fprintf(stderr, "usage: windows_parent [OPTION...] IN OUT PROGRAM [ARG...]\n"));
    SetLastError(ERROR_INVALID_PARAMETER);
    Fail("arguments");
  }
  const std::string in = argv[1];
  const std::string out = argv[2];
  std::string file;

  STARTUPINFOA start = {};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdError = OwnHandle(STD_ERROR_HANDLE);

  // The ends of the program's input and output that this process keeps
  // while it runs: what it writes into the input once the program has
  // started, what it reads of the output, and what merely stays open.
  Pipe input;
  std::string input_bytes;
  HANDLE input_kept = nullptr;
  if (in == "inherit") {
    start.hStdInput = OwnHandle(STD_INPUT_HANDLE);
  } else if (in == "pipe") {
    input_bytes = ReadAll(GetStdHandle(STD_INPUT_HANDLE));
    input = MakePipe(true);
    start.hStdInput = input.read;
  } else if (in == "null") {
    start.hStdInput = nullptr;
  } else if (in == "nul") {
    start.hStdInput = OpenFile("NUL", GENERIC_READ);
  } else if (Takes(in, "read-only", &file)) {
    start.hStdInput = OpenFile(file, GENERIC_READ);
  } else if (Takes(in, "write-only", &file)) {
    start.hStdInput = OpenFile(file, GENERIC_WRITE);
  } else if (Takes(in, "typed", &file)) {
    start.hStdInput = OpenFile("CONIN$", GENERIC_READ | GENERIC_WRITE);
    Type(start.hStdInput, FileBytes(file));
  } else if (in == "no-wait-client") {
    NamedPipe pipe = MakeNamedPipe(PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE, 4096, false);
    OpenClient(pipe, GENERIC_READ, true, PIPE_READMODE_BYTE | PIPE_NOWAIT);
    start.hStdInput = pipe.client;
    input_kept = pipe.server;
  } else if (in == "message-client") {
    NamedPipe pipe = MakeNamedPipe(PIPE_ACCESS_OUTBOUND, PIPE_TYPE_MESSAGE, 4096, false);
    OpenClient(pipe, GENERIC_READ, true, PIPE_READMODE_MESSAGE | PIPE_WAIT);
    const std::string message = ReadAll(GetStdHandle(STD_INPUT_HANDLE));
    DWORD wrote = 0;
    if (!WriteFile(pipe.server, message.data(), static_cast<DWORD>(message.size()), &wrote,
                   nullptr) ||
        wrote != message.size()) {
      Fail("WriteFile " + pipe.name);
    }
    start.hStdInput = pipe.client;
    input.write = pipe.server;  // closed once the program has started
  } else if (in == "server-after-client" || in == "server-disconnected" ||
             in == "server-unopened") {
    NamedPipe pipe = MakeNamedPipe(PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 4096, true);
    if (in != "server-unopened") {
      OpenClient(pipe, GENERIC_WRITE, false, 0);
      if (in == "server-disconnected" && !DisconnectNamedPipe(pipe.server)) {
        Fail("DisconnectNamedPipe " + pipe.name);
      }
      CloseHandle(pipe.client);
    }
    start.hStdInput = pipe.server;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    Fail("input " + in);
  }

  Pipe output;
  UINT code_page_at_start = 0;
  if (out == "inherit") {
    start.hStdOutput = OwnHandle(STD_OUTPUT_HANDLE);
  } else if (out == "console") {
    code_page_at_start = GetConsoleOutputCP();
    if (code_page_at_start == 0) Fail("GetConsoleOutputCP");
    start.hStdOutput = OpenFile("CONOUT$", GENERIC_READ | GENERIC_WRITE);
  } else if (out == "pipe" || out == "vanished") {
    output = MakePipe(false);
    start.hStdOutput = output.write;
    if (out == "vanished") {
      CloseHandle(output.read);
      output.read = nullptr;
    }
  } else if (out == "null") {
    start.hStdOutput = nullptr;
  } else if (out == "nul") {
    start.hStdOutput = OpenFile("NUL", GENERIC_WRITE);
  } else if (Takes(out, "read-only", &file)) {
    start.hStdOutput = OpenFile(file, GENERIC_READ);
  } else if (out == "console-input") {
    start.hStdOutput = OpenFile("CONIN$", GENERIC_READ | GENERIC_WRITE);
  } else if (out == "no-wait-full") {
    NamedPipe pipe = MakeNamedPipe(PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE, 64, false);
    OpenClient(pipe, GENERIC_WRITE, true, PIPE_READMODE_BYTE | PIPE_NOWAIT);
    start.hStdOutput = pipe.client;
    output.read = pipe.server;  // read only once the program has ended
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    Fail("output " + out);
  }

  std::string command_line = std::string("\"") + argv[3] + "\"";
  for (int i = 4; i < argc; ++i) command_line += std::string(" \"") + argv[i] + "\"";
  ConsoleModes modes_at_start;
  if (tell_console) modes_at_start = CurrentModes();
  PROCESS_INFORMATION process = {};
  if (!CreateProcessA(argv[3], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &start, &process)) {
    Fail(std::string("CreateProcess ") + argv[3]);
  }
  g_started = true;
  CloseHandle(process.hThread);
  // Only the program holds its ends now: its input ends when this process
  // closes the writing end, and its output when the program ends.
  for (HANDLE handle : {start.hStdInput, start.hStdOutput, start.hStdError}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  if (input.write != nullptr) {
    WriteAll(input.write, input_bytes);
    CloseHandle(input.write);
  }
  if (output.read != nullptr && out != "no-wait-full") {
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), ReadAll(output.read));
  }
  DWORD status = 0;
  if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process.hProcess, &status)) {
    Fail("wait for the program");
  }
  if (output.read != nullptr && out == "no-wait-full") {
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), ReadAll(output.read));
  }
  if (out == "console") {
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE),
             "windows_parent: output code page " + std::to_string(code_page_at_start) +
                 " at the start, " + std::to_string(GetConsoleOutputCP()) + " at the end\r\n");
  }
  if (tell_console) {
    const ConsoleModes modes_at_end = CurrentModes();
    WriteAll(GetStdHandle(STD_OUTPUT_HANDLE),
             "windows_parent: output mode " + Hex(modes_at_start.output) + " at the start, " +
                 Hex(modes_at_end.output) + " at the end\r\nwindows_parent: input mode " +
                 Hex(modes_at_start.input) + " at the start, " + Hex(modes_at_end.input) +
                 " at the end\r\nwindows_parent: typed and not read: \"" + TakeTyped() + "\"\r\n");
  }
  if (input_kept != nullptr) CloseHandle(input_kept);
  ExitProcess(status);
}
