#!/usr/bin/env bash
# Builds every target and runs every test suite: natively on Linux (plain,
# AddressSanitizer, ThreadSanitizer) and under Wine for both Windows DLLs;
# then the release archives (scripts/release.sh --check) and a short run of
# the fuzz harnesses (fuzz/run --smoke).
# Each target runs in a private network namespace of its own, made and removed
# here; its Wine server is started inside that namespace, so that the sockets
# the tests make never touch the machine's real network.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
presets=(${SCRIPTSOCK_PRESETS:-linux win32 win64 linux-asan linux-tsan})
jobs=$(nproc)

bash scripts/setup.sh

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
root_command=()
[ "$(id -u)" -eq 0 ] || root_command=(sudo)

build() {
  cmake --preset "$1" >"build/$1.configure.log" 2>&1 || { cat "build/$1.configure.log"; return 1; }
  cmake --build --preset "$1" -j "$jobs" >"build/$1.build.log" 2>&1 || { tail -50 "build/$1.build.log"; return 1; }
}

is_windows() { [[ $1 == win* ]]; }

namespaces=()
cleanup() {
  for p in "${presets[@]}"; do
    is_windows "$p" && WINEPREFIX="$root/build/$p/wine" wineserver -k 2>/dev/null || true
  done
  for ns in "${namespaces[@]}"; do bash scripts/sandbox.sh delete "$ns"; done
}
trap cleanup EXIT

# Runs one preset's suites in its own namespace; output goes to its log.
run_preset() {
  local p=$1 ns=$2 log="build/$p.test.log"
  if is_windows "$p"; then
    run_wine_preset "$p" "$ns" "$log" || return 1
  else
    as_root ip netns exec "$ns" ctest --preset "$p" -j "$jobs" >"$log" 2>&1 || return 1
    [[ $p != linux-*san ]] || no_sanitizer_reports "$p" >>"$log" || return 1
  fi
  no_skipped_suites "$log" >>"$log"
}

# A suite skips (77) when what it needs is missing: outside the sandbox, or
# without a tool it drives. Here everything is there, so a skip hides a fault.
no_skipped_suites() {
  local skipped
  skipped=$(grep -E '\*\*\*Skipped' "$1") || return 0
  echo "$skipped"
  echo "suites skipped inside the sandbox: each of them must run here"
  return 1
}

# Wine's server has been seen to end in the middle of a full run (a few runs
# in ten, never when the suites ran alone), which leaves the programs
# connected to it waiting for good and lets those started after it end
# without running. A run whose server ended is stopped and made again, at
# most twice; the log says so. The server runs in the foreground as a child
# of this script, so that how it ended (its status or signal, its last words
# on stderr) is known: build/PRESET.test.server-ended.log keeps it.
run_wine_preset() {
  local p=$1 ns=$2 log=$3 prefix="$root/build/$p/wine"
  local env=(WINEPREFIX="$prefix" WINEDEBUG=-all) attempt ended suites server rc
  for attempt in 1 2 3; do
    start_wine_server "$p" "$ns" "$prefix"
    # A group of its own, so that what hangs can be stopped together.
    setsid "${root_command[@]}" ip netns exec "$ns" env "${env[@]}" ctest --preset "$p" -j "$jobs" >"$log" 2>&1 &
    suites=$!
    rc=0
    wait -n -p ended "$suites" "$server" || rc=$?
    if [ "$ended" = "$suites" ]; then
      env "${env[@]}" wineserver -k 2>/dev/null || true
      wait "$server" 2>/dev/null || true
      [ "$attempt" = 1 ] || echo "(the Wine server of $p had ended during $((attempt - 1)) earlier run(s) of its suites)" >>"$log"
      return $rc
    fi
    kill -- -"$suites" 2>/dev/null || true
    wait "$suites" 2>/dev/null || true
    env "${env[@]}" wineserver -k 2>/dev/null || true
    { cat "$log"; server_end_report "$p" "$rc"; } >>"build/$p.test.server-ended.log"
  done
  echo "the Wine server of $p ended during each of three runs of its suites" >>"$log"
  return 1
}

# The server of PREFIX inside NS, in the foreground: sets server to the job
# to wait on. A server started by a client instead (when ours is not yet
# listening) would end with its last client, so ours is awaited first.
start_wine_server() {
  local p=$1 ns=$2 prefix=$3
  local env=(WINEPREFIX="$prefix" WINEDEBUG=-all)
  mkdir -p "$prefix"
  env "${env[@]}" wineserver -k 2>/dev/null || true
  # A crash is told on its stderr (Wine's server catches the fault and aborts).
  "${root_command[@]}" ip netns exec "$ns" env "${env[@]}" wineserver -f -p 2>"build/$p.wineserver.log" &
  server=$!
  local tries
  for tries in $(seq 50); do
    env "${env[@]}" wineserver -k0 2>/dev/null && break
    sleep 0.1
  done
  as_root ip netns exec "$ns" env "${env[@]}" wineboot -i >/dev/null 2>&1 || true
}

# How the server ended, from its exit status: a number above 128 is a signal.
server_end_report() {
  local p=$1 status=$2
  echo "--- $(date +%T) the Wine server of $p ended with status $status$( ((status > 128)) && echo " (signal $(kill -l $((status - 128))))")"
  echo "--- its stderr:"; tail -n 40 "build/$p.wineserver.log"
}

# A report from a child process whose exit status a test does not check would
# otherwise pass unseen: any report at all fails the target.
no_sanitizer_reports() {
  local output="build/$1/Testing/Temporary/LastTest.log"
  if grep -n -E "^SUMMARY: [A-Za-z]+Sanitizer|runtime error:|WARNING: ThreadSanitizer" "$output"; then
    echo "sanitizer reports in $output"
    return 1
  fi
}

mkdir -p build
start=$(date +%s)
for p in "${presets[@]}"; do build "$p" & done
wait_all() { local rc=0; for pid in "$@"; do wait "$pid" || rc=1; done; return $rc; }
# shellcheck disable=SC2046
wait_all $(jobs -p) || { echo "build failed"; exit 1; }
echo "built ${presets[*]} in $(( $(date +%s) - start )) s"

pids=()
for p in "${presets[@]}"; do
  ns="scriptsock-$p-$$"
  bash scripts/sandbox.sh create "$ns"
  namespaces+=("$ns")
  run_preset "$p" "$ns" &
  pids+=($!)
done

failed=0
for i in "${!presets[@]}"; do
  p=${presets[$i]}
  if wait "${pids[$i]}"; then status=passed; else status=FAILED; failed=1; fi
  echo "=== $p: $status"
  if [ $status = FAILED ]; then cat "build/$p.test.log"; else grep -E "tests passed|Total Test time|Wine server" "build/$p.test.log"; fi
done
echo "all targets tested in $(( $(date +%s) - start )) s"

# The release archives of the last commit, built twice and compared, then
# used as unpacked (about a minute). SCRIPTSOCK_RELEASE=0 leaves it out.
if [ "${SCRIPTSOCK_RELEASE:-1}" != 0 ]; then
  release_start=$(date +%s)
  if bash scripts/release.sh --check >build/release.log 2>&1; then status=passed; else status=FAILED; failed=1; fi
  echo "=== release archives: $status in $(( $(date +%s) - release_start )) s (log: build/release.log)"
  if [ $status = FAILED ]; then tail -40 build/release.log; else grep '^===' build/release.log; fi
fi

# The fuzz smoke run: after the suites, so that nothing heavy runs beside it.
# SCRIPTSOCK_FUZZ=0 leaves it out.
if [ "${SCRIPTSOCK_FUZZ:-1}" != 0 ]; then
  fuzz_start=$(date +%s)
  if bash fuzz/run --smoke >build/fuzz.log 2>&1; then status=passed; else status=FAILED; failed=1; fi
  echo "=== fuzz smoke run: $status in $(( $(date +%s) - fuzz_start )) s (log: build/fuzz.log)"
  if [ $status = FAILED ]; then tail -80 build/fuzz.log; else grep '^fuzz ' build/fuzz.log; fi
fi
exit $failed
