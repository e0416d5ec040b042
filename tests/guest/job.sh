#!/bin/sh
# The tests of the 32-bit Windows program, run in the test machine from the
# job disk (the current folder): the black-box suite and the terminal
# session against `wine phonebook.exe`, the suite's Windows cases with
# windows_parent.exe as their parent, and its cases of Windows faults under
# win32_faults.exe. Each leaves its output and status in out/.
. ./env
exe=$PWD/phonebook.exe
# Its 32-bit Wine has no preloader to keep Wine's shared user data's fixed
# address free, so, as on the host, every Wine process runs without address
# randomization (setarch -R), which keeps the heap off that address.
# One Wine server serves every run and stays up until the end. Wine's
# background services outlive the first program and would hold a reader of
# its standard error waiting: that first run has all three on /dev/null.
started=$(date +%s)
setarch -R wineserver -p
setarch -R wine "$exe" </dev/null >/dev/null 2>&1
echo "Wine server and first run: $(($(date +%s) - started)) s"
# The suite runs in as many parts side by side as the machine has
# processors, each part every Nth case (GoogleTest's sharding); it passes
# when every part does.
started=$(date +%s)
parts=$(nproc)
part=0
pids=
while [ "$part" -lt "$parts" ]; do
  GTEST_TOTAL_SHARDS=$parts GTEST_SHARD_INDEX=$part setarch -R ./blackbox_test \
    --windows-parent="$PWD/windows_parent.exe" --windows-injector="$PWD/win32_faults.exe" \
    --target=wine -- wine "$exe" >"out/blackbox-$part.log" 2>&1 &
  pids="$pids $!"
  part=$((part + 1))
done
status=0
for pid in $pids; do
  wait "$pid" || status=1
done
part=0
while [ "$part" -lt "$parts" ]; do
  echo "--- part $((part + 1)) of $parts"
  cat "out/blackbox-$part.log"
  rm "out/blackbox-$part.log"
  part=$((part + 1))
done >out/blackbox.log
echo "$status" >out/blackbox.status
echo "black-box suite, in $parts parts side by side: $(($(date +%s) - started)) s"
started=$(date +%s)
sh ./tmux_test.sh --leaves-line-mode setarch -R wine "$exe" >out/terminal.log 2>&1
echo $? >out/terminal.status
echo "terminal session: $(($(date +%s) - started)) s"
wineserver -k
