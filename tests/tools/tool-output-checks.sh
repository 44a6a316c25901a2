#!/bin/sh
# A tool whose printed result is cut short (a full disk, the file-size limit) says so and fails:
# each tool prints whole into a file, then fails with its message on /dev/full; and sonora-tool's
# long outputs fail under a 64 KiB file-size limit with SIGXFSZ ignored, the write failing with EFBIG.
#   tool-output-checks.sh TOOLS_DIR
set -eu
tools=$1
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export HOME="$T/home" XDG_DOCUMENTS_DIR="$T/home/Documents" XDG_CONFIG_HOME="$T/home/config"
export XDG_STATE_HOME="$T/home/state" TAMBERLO_AUDIO_DEVICE=null TAMBERLO_LOG_STDERR=0 QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME"

# A type-0 file of 40,000 notes, which `sonora-tool smf` prints as about 1.3 MB, and 20 s of sine.
/usr/bin/python3 - "$T/big.mid" <<'PY'
import struct, sys
events = b"".join(b"\x00\x90\x3c\x40\x01\x80\x3c\x00" for _ in range(40000)) + b"\x00\xff\x2f\x00"
with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 480) + b"MTrk" + struct.pack(">I", len(events)) + events)
# The same notes at 32,767 ticks a beat: about 66,000 messages a second for `sequence --trace`.
with open(sys.argv[1].replace("big", "dense"), "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, 32767) + b"MTrk" + struct.pack(">I", len(events)) + events)
PY
sox -n -r 44100 -c 2 "$T/long.wav" synth 20 sine 440
echo '[{"cmd": "import", "files": ["'"$T"'/long.wav"]}]' >"$T/script.json"
echo '[{"do": "rate-version"}]' >"$T/online.json"

# NAME COMMAND...: whole into a file (status 0, something printed), cut on /dev/full (status 1 and
# the message on stderr).
check() {
  name=$1
  shift
  status=0
  "$@" >"$T/out" 2>"$T/err" || status=$?
  [ "$status" = 0 ] && [ -s "$T/out" ] || fail "$name into a file: status $status, $(cat "$T/err")"
  status=0
  "$@" >/dev/full 2>"$T/err" || status=$?
  [ "$status" = 1 ] || fail "$name on a full disk: status $status"
  grep -q "the output was not written whole (No space left on device)" "$T/err" ||
    grep -q "the output was not written whole (a write to standard output failed)" "$T/err" ||
    fail "$name on a full disk says: $(cat "$T/err")"
}
check "sonora-tool smf" "$tools/sonora-tool" smf "$T/big.mid"
check "sonora-tool waveform" "$tools/sonora-tool" waveform "$T/long.wav" 100
check "sonora-tool info" "$tools/sonora-tool" info "$T/long.wav"
check "tamberlo-script" "$tools/tamberlo-script" "$T/script.json"
check "tamberlo-online" "$tools/tamberlo-online" "$T/online.json"
check "midi-fuzz" "$tools/midi-fuzz" smf --runs 10
check "sonora-mutate" "$tools/sonora-mutate" "$T/mutate" --cases 2
if [ -x "$tools/sonora-rtcheck" ]; then
  check "sonora-rtcheck" "$tools/sonora-rtcheck" --cycles 10
fi

# NAME COMMAND...: under the file-size limit, the output file is cut at 64 KiB and the tool fails.
cut() {
  name=$1
  shift
  status=0
  (trap '' XFSZ && exec prlimit --fsize=65536 "$@" >"$T/cut" 2>"$T/err") || status=$?
  [ "$status" = 1 ] || fail "$name past the file-size limit: status $status"
  [ "$(wc -c <"$T/cut")" = 65536 ] || fail "$name past the file-size limit wrote $(wc -c <"$T/cut") bytes"
  grep -q "the output was not written whole" "$T/err" || fail "$name past the file-size limit says: $(cat "$T/err")"
}
cut "sonora-tool smf" "$tools/sonora-tool" smf "$T/big.mid"
cut "sonora-tool waveform" "$tools/sonora-tool" waveform "$T/long.wav" 20000

# A failed write takes back only a file the tool made: never a link, a device or a file that was
# there before. Written through a link, the output is its target's: the target goes, the link stays.
sox -n -r 44100 -c 2 "$T/short.wav" synth 2 sine 440
mkdir "$T/outs"
cd "$T/outs"
ln -s /proc/self/fd/1 to-stdout
status=0
"$tools/sonora-tool" dump "$T/long.wav" to-stdout >/dev/full 2>"$T/err" || status=$?
[ "$status" = 1 ] && [ -L to-stdout ] || fail "dump through a link to a full device: status $status, the link is $(ls -l to-stdout 2>&1)"
# A device of our own (where we may make one): written to and failing, it stays.
if mknod full c 1 7 2>/dev/null; then
  status=0
  "$tools/sonora-tool" dump "$T/long.wav" full 2>"$T/err" || status=$?
  [ "$status" = 1 ] && [ -c full ] || fail "dump onto a full device: status $status, the device is $(ls -l full 2>&1)"
  rm full
fi
# NAME EXPECT COMMAND...: under the file-size limit; EXPECT is what the failure leaves in the folder.
limited() {
  name=$1 expect=$2
  shift 2
  status=0
  (trap '' XFSZ && exec prlimit --fsize=65536 "$@" >/dev/null 2>"$T/err") || status=$?
  [ "$status" = 1 ] || fail "$name past the file-size limit: status $status, $(cat "$T/err")"
  [ "$(ls -A | tr '\n' ' ')" = "$expect" ] || fail "$name past the file-size limit left: $(ls -lA)"
}
ln -s target.raw link.raw
limited "dump through a dangling link" "link.raw to-stdout " "$tools/sonora-tool" dump "$T/long.wav" link.raw
[ ! -e target.raw ] || fail "dump through a link kept its partial target"
head -c 10 /dev/zero >before.raw
limited "dump over a file that was there" "before.raw link.raw to-stdout " "$tools/sonora-tool" dump "$T/long.wav" before.raw
[ "$(wc -c <before.raw)" = 65536 ] || fail "dump over a file that was there left $(wc -c <before.raw) bytes"
grep -q "before.raw was there before and is now cut short" "$T/err" || fail "dump over a file that was there says: $(cat "$T/err")"
rm before.raw
# The trace of `sequence` through a dangling link: 0.15 s of render fit under the limit, its trace does not.
if [ -f /usr/share/sounds/sf2/TimGM6mb.sf2 ]; then
  ln -s trace.txt trace-link
  limited "sequence --trace through a dangling link" "link.raw render.wav to-stdout trace-link " "$tools/sonora-tool" sequence \
    "$T/dense.mid" render.wav --soundfont /usr/share/sounds/sf2/TimGM6mb.sf2 --seconds 0.15 --trace trace-link
fi
cd "$T"
echo "tool output checks passed"
