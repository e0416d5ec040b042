#!/bin/sh
# Checks a Windows executable without running it: its file format, that it is
# a console program, and that every DLL it imports comes with Windows itself.
# Usage: check_windows_exe.sh OBJDUMP EXE FORMAT   (FORMAT: pei-i386 or pei-x86-64)
set -u
objdump=$1 exe=$2 format=$3
headers=$("$objdump" -f -p "$exe") || { echo "FAIL: $objdump cannot read $exe"; exit 1; }
failed=0
check() {  # check DESCRIPTION PATTERN: the headers must match PATTERN
  if printf '%s\n' "$headers" | grep -Eq "$2"; then
    echo "ok: $1"
  else
    echo "FAIL: $1"; failed=1
  fi
}
check "file format $format" "file format $format\$"
case $format in
  pei-i386)
    check "PE32 for Intel 80386" '^Magic[[:space:]]+010b'
    check "machine Intel 80386" "^architecture: i386," ;;
  pei-x86-64)
    check "PE32+ for x86-64" '^Magic[[:space:]]+020b'
    check "machine x86-64" "^architecture: i386:x86-64," ;;
esac
check "console subsystem" '^Subsystem[[:space:]]+0+3[[:space:]]+\(Windows CUI\)'
dlls=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$dlls" ] || { echo "FAIL: no imports found"; failed=1; }
for dll in $dlls; do
  case $dll in
    kernel32.dll | msvcrt.dll | ntdll.dll | advapi32.dll | user32.dll | ucrtbase.dll | api-ms-win-crt-*.dll)
      echo "ok: imports system DLL $dll" ;;
    *)
      echo "FAIL: imports $dll, which is not part of Windows"; failed=1 ;;
  esac
done
exit $failed
