#!/bin/sh
# A tool whose printed result is cut short (a full disk, the file-size limit) says so and fails:
# each tool prints whole into a file, then fails with its message on /dev/full; and sonora-tool's
# long outputs fail under a 64 KiB file-size limit with SIGXFSZ ignored, the write failing with EFBIG.
# Then the writing commands touch only their own output: a failed write leaves a file that was
# there as it was, a signal leaves nothing behind, a writable file in a folder that is not is
# written in place; a MIDI file with nothing to play says why, and files that are no MIDI file and
# an export format the editor does not have are refused. (tool-signal-checks.py ends the commands
# at chosen moments and puts files in their outputs' place.)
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

# A failed write leaves nothing of its own: a link, a device or a file that was there before stays
# as it was. Written through a link, the output is its target's: the link stays, and the target is
# made only when whole.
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
[ "$(wc -c <before.raw)" = 10 ] || fail "dump over a file that was there left $(wc -c <before.raw) bytes"
grep -q "File too large" "$T/err" || fail "dump over a file that was there says: $(cat "$T/err")"
rm before.raw
# The trace of `sequence` through a dangling link: 0.15 s of render fit under the limit, its trace does not.
if [ -f /usr/share/sounds/sf2/TimGM6mb.sf2 ]; then
  ln -s trace.txt trace-link
  limited "sequence --trace through a dangling link" "link.raw render.wav to-stdout trace-link " "$tools/sonora-tool" sequence \
    "$T/dense.mid" render.wav --soundfont /usr/share/sounds/sf2/TimGM6mb.sf2 --seconds 0.15 --trace trace-link
fi
cd "$T"

# NAME SIGNAL COMMAND...: the command, stopped once its staged output is being written (in a
# folder of its own beside OUT, or in TMPDIR for a pipe), ended by SIGNAL: nothing of it is left.
export TMPDIR="$T/tmp"
mkdir -p "$TMPDIR"
sox -n -r 44100 -c 2 "$T/longer.wav" synth 300 sine 440
ended() {
  name=$1 signal=$2
  shift 2
  mkdir "$T/sig"
  cd "$T/sig"
  env --default-signal=INT "$@" >/dev/null 2>"$T/err" &
  pid=$!
  # Until a staged file (beside OUT or in TMPDIR) holds some bytes, or the command is gone.
  i=0
  while kill -0 $pid 2>/dev/null && [ $i -lt 20000 ]; do
    find "$T/sig" "$TMPDIR" -path '*.sonora-tool-*' -type f -size +0 2>/dev/null | grep -q . && break
    i=$((i + 1))
  done
  kill -STOP $pid 2>/dev/null || fail "$name ended before it could be signalled: $(cat "$T/err")"
  kill -"$signal" $pid
  kill -CONT $pid
  status=0
  wait $pid || status=$?
  case $signal in TERM) number=15 ;; INT) number=2 ;; esac
  [ "$status" = $((128 + number)) ] || fail "$name, ended by SIG$signal: status $status"
  leftovers=$(find "$T/sig" "$TMPDIR" -name '.sonora-tool-*')
  [ -z "$leftovers" ] || fail "$name, ended by SIG$signal, left $leftovers"
  cd "$T"
  rm -rf "$T/sig"
}
ended "convert" TERM "$tools/sonora-tool" convert "$T/longer.wav" out.m4a
ended "convert" INT "$tools/sonora-tool" convert "$T/longer.wav" out.caf --rate 48000
ended "extract" TERM "$tools/sonora-tool" extract "$T/longer.wav" cut.caf 0 300
ended "extract" INT "$tools/sonora-tool" extract "$T/longer.wav" cut.caf 0 300
# Into a pipe nobody reads: the staged copy waits in TMPDIR for a reader.
mkfifo "$T/pipe"
ended "convert into a pipe" TERM "$tools/sonora-tool" convert "$T/short.wav" "$T/pipe" --format wav
ended "extract into a pipe" INT "$tools/sonora-tool" extract "$T/short.wav" "$T/pipe" 0 1
rm "$T/pipe"

# A file the user may write in a folder the user may not: written in place (the same file, its
# owner and mode kept), and left whole when the command fails. As root, checked as nobody.
as_user=
if [ "$(id -u)" = 0 ]; then
  as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
  chmod 755 "$T" "$TMPDIR"
  chmod 777 "$TMPDIR"
fi
mkdir "$T/closed"
echo x >"$T/closed/p.wav"
echo x >"$T/closed/p.caf"
if [ -n "$as_user" ]; then chown 65534 "$T/closed/p.wav" "$T/closed/p.caf"; else chmod 555 "$T/closed"; fi
chmod 644 "$T/short.wav"
inode=$(stat -c %i "$T/closed/p.wav")
$as_user "$tools/sonora-tool" convert "$T/short.wav" "$T/closed/p.wav" 2>"$T/err" || fail "convert in place: $(cat "$T/err")"
[ "$(soxi -s "$T/closed/p.wav")" = 88200 ] && [ "$(stat -c %i "$T/closed/p.wav")" = "$inode" ] ||
  fail "convert in place wrote $(ls -li "$T/closed")"
$as_user "$tools/sonora-tool" extract "$T/short.wav" "$T/closed/p.caf" 0 1 >/dev/null 2>"$T/err" || fail "extract in place: $(cat "$T/err")"
[ "$(soxi -s "$T/closed/p.caf")" = 44100 ] || fail "extract in place wrote $(ls -li "$T/closed")"
status=0
(ulimit -f 10 && exec $as_user "$tools/sonora-tool" convert "$T/short.wav" "$T/closed/p.wav" 2>"$T/err") || status=$?
[ "$status" = 1 ] && [ "$(soxi -s "$T/closed/p.wav")" = 88200 ] || fail "a failed convert in place: status $status, $(ls -l "$T/closed")"
[ "$(ls -A "$T/closed" | tr '\n' ' ')" = "p.caf p.wav " ] || fail "the writes in place left $(ls -A "$T/closed")"
[ -z "$(ls -A "$TMPDIR")" ] || fail "the writes in place left $(ls -A "$TMPDIR")"
chmod 755 "$T/closed"

# A Standard MIDI File holding nothing but its tempo track is refused, saying so.
sf2=/usr/share/sounds/sf2/TimGM6mb.sf2
if [ -f "$sf2" ]; then
  /usr/bin/python3 - "$T/tempo.mid" <<'PY'
import struct, sys
events = b"\x00\xff\x51\x03\x07\xa1\x20" + b"\x00\xff\x58\x04\x04\x02\x18\x08" + b"\x00\xff\x2f\x00"
with open(sys.argv[1], "wb") as f:
    f.write(b"MThd" + struct.pack(">IHHH", 6, 1, 1, 480) + b"MTrk" + struct.pack(">I", len(events)) + events)
PY
  status=0
  "$tools/sonora-tool" midiplayer "$T/tempo.mid" "$T/tempo.wav" --soundfont "$sf2" >/dev/null 2>"$T/err" || status=$?
  [ "$status" = 1 ] && grep -q "holds only a tempo track" "$T/err" || fail "midiplayer of a tempo track alone: status $status, $(cat "$T/err")"
fi
# Files that are no Standard MIDI File are refused by the MIDI file commands, saying so.
printf 'just some words\n' >"$T/text.mid"
: >"$T/empty.mid"
for file in "$T/short.wav" "$T/text.mid" "$T/empty.mid"; do
  for command in smf seq-info; do
    status=0
    "$tools/sonora-tool" $command "$file" >"$T/out" 2>"$T/err" || status=$?
    [ "$status" = 1 ] && grep -q "is not a Standard MIDI File" "$T/err" && [ ! -s "$T/out" ] ||
      fail "$command of $file: status $status, $(cat "$T/err") $(head -c 200 "$T/out")"
  done
done

# An export in a format the editor does not have is refused, naming those it has; nothing is written.
cat >"$T/ogg.json" <<JSON
[{"cmd": "import", "files": ["$T/short.wav"]}, {"cmd": "export", "format": "ogg", "path": "$T/out.ogg"}]
JSON
status=0
"$tools/tamberlo-script" "$T/ogg.json" >"$T/out" 2>"$T/err" || status=$?
[ "$status" = 1 ] && grep -q 'does not export "ogg" files; it exports m4a, aac, wav, caf, mp3' "$T/err" && [ ! -e "$T/out.ogg" ] ||
  fail "an export as ogg: status $status, $(cat "$T/err"), $(grep export "$T/out")"
echo "tool output checks passed"
