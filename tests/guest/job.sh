#!/bin/sh
# The tests of the 32-bit Windows program, run in the test machine from the
# job disk (the current folder): the black-box suite and the terminal
# session against `wine phonebook.exe`, the suite's Windows cases with
# windows_parent.exe as their parent. Each leaves its output and status in
# out/.
. ./env
exe=$PWD/phonebook.exe
# One Wine server serves every run and stays up until the end. Wine's
# background services outlive the first program and would hold a reader of
# its standard error waiting: that first run has all three on /dev/null.
started=$(date +%s)
wineserver -p
wine "$exe" </dev/null >/dev/null 2>&1
echo "Wine server and first run: $(($(date +%s) - started)) s"
started=$(date +%s)
./blackbox_test --windows-parent="$PWD/windows_parent.exe" --target=wine -- wine "$exe" \
  >out/blackbox.log 2>&1
echo $? >out/blackbox.status
echo "black-box suite: $(($(date +%s) - started)) s"
started=$(date +%s)
sh ./tmux_test.sh --leaves-line-mode wine "$exe" >out/terminal.log 2>&1
echo $? >out/terminal.status
echo "terminal session: $(($(date +%s) - started)) s"
wineserver -k
