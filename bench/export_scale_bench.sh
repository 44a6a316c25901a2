#!/usr/bin/env bash
# Disk, memory and time of a wav export of many clips spread over a long timeline, driven headless
# through tamberlo-script:
#   - ten-minutes: a 10-minute recording cut into 60 clips of 10 s, each at its place,
#   - one-hour:    a one-hour recording cut into 100 clips of 36 s, each at its place,
#   - at-once:     3,000 clips of one sample each, all at 0 s (memory and open files per clip),
#   - rates:       a 10-minute recording cut into 600 clips of 1 s, at 22.05 and 48 kHz in turn
#                  (resampled clips, mixed in three groups).
# Each clip is imported as its own file and moved to where it was in the recording, so the export
# mixes N clips over T seconds (what a split of the recording into N clips leaves to it).
#
#   bench/export_scale_bench.sh BUILD_DIR [FIXTURE_DIR]
#   EXPORT_SCALE_CASES="ten-minutes" bench/export_scale_bench.sh BUILD_DIR   (a choice of cases)
#
# Figures per case: wall seconds of the whole run, peak resident MB of the editor's process
# (/usr/bin/time: the peak of the process it starts, its own), the documents folder's size without the
# export's work files (after it) and the most it held above that during the export (du, polled every 50 ms),
# beside the float size of the audio the export holds (44.1 kHz stereo, 8 bytes a frame).
set -euo pipefail

build=${1:?usage: export_scale_bench.sh BUILD_DIR [FIXTURE_DIR]}
build=$(cd "$build" && pwd)
fixtures=${2:-${TMPDIR:-/tmp}/export_scale_bench-fixtures}
cases=${EXPORT_SCALE_CASES:-ten-minutes one-hour at-once rates}
script_tool=$build/tests/tools/tamberlo-script
[ -x "$script_tool" ] || { echo "export_scale_bench: no $script_tool (build the tree first)" >&2; exit 1; }
for tool in ffmpeg /usr/bin/time du; do
    command -v "$tool" >/dev/null || { echo "export_scale_bench: $tool is needed" >&2; exit 1; }
done

# pieces NAME SECONDS COUNT [RATE...]: NAME-000.wav ... of SECONDS / COUNT seconds each, cut from
# one tone; with rates, the pieces resampled to them in turn.
pieces() {
    local name=$1 seconds=$2 count=$3 dir=$fixtures/$1
    shift 3
    local rates=("$@")
    [ -s "$dir/done" ] && return
    mkdir -p "$dir"
    ffmpeg -nostdin -v error -f lavfi -i "sine=f=440:r=44100:d=$seconds" -af "aformat=channel_layouts=stereo,volume=0.5" \
        -c:a pcm_s16le -y "$dir/whole.wav"
    ffmpeg -nostdin -v error -i "$dir/whole.wav" -f segment -segment_time "$((seconds / count))" -c copy \
        -y "$dir/$name-%03d.wav"
    rm "$dir/whole.wav"
    if [ "${#rates[@]}" -gt 0 ]; then
        local k=0 piece
        for piece in "$dir/$name"-*.wav; do
            ffmpeg -nostdin -v error -i "$piece" -ar "${rates[$((k % ${#rates[@]}))]}" -y "$dir/resampled.wav"
            mv "$dir/resampled.wav" "$piece"
            k=$((k + 1))
        done
    fi
    echo "$seconds $count" >"$dir/done"
}

# samples NAME COUNT: NAME-0000.wav ... of one 16-bit stereo frame each.
samples() {
    local name=$1 count=$2 dir=$fixtures/$1
    [ -s "$dir/done" ] && return
    mkdir -p "$dir"
    python3 - "$dir" "$name" "$count" <<'PY'
import struct, sys
folder, name, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
for k in range(count):
    data = struct.pack('<hh', 6, 6)
    header = b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 2, 44100, 44100 * 4, 4, 16)
    with open(f'{folder}/{name}-{k:04d}.wav', 'wb') as out:
        out.write(header + b'data' + struct.pack('<I', len(data)) + data)
PY
    echo "0 $count" >"$dir/done"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/export_scale_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# watch_disk DIR OUT: until $work/stop appears, the most DIR held (kB) from the moment OUT shows
# the export step; written to $work/disk.
watch_disk() {
    local dir=$1 out=$2 started=0 peak=0 size
    while [ ! -e "$work/stop" ]; do
        # du fails when a file goes while it counts: what it counted still stands.
        size=$({ du -sk "$dir" 2>/dev/null || true; } | cut -f1 | head -n1)
        size=${size:-0}
        if [ "$started" = 0 ] && grep -q "^== step [0-9]*: export" "$out" 2>/dev/null; then started=1; fi
        if [ "$started" = 1 ] && [ "$size" -gt "$peak" ]; then peak=$size; fi
        sleep 0.05
    done
    echo "$peak" >"$work/disk"
}

# run_case NAME SECONDS COUNT [RATE...]: the pieces made by `pieces`, or one-sample clips at 0 s when
# SECONDS is 0.
run_case() {
    local name=$1 seconds=$2 count=$3 dir=$fixtures/$1 home=$work/home-$1
    if [ "$seconds" -gt 0 ]; then pieces "$name" "$seconds" "$count" "${@:4}"; else samples "$name" "$count"; fi
    local files=() moves="" k=0 each=$((seconds / count))
    for file in "$dir/$name"-*.wav; do
        files+=("\"$file\"")
        [ "$each" -gt 0 ] && moves+=", {\"cmd\": \"move\", \"track\": $k, \"clip\": 0, \"start\": $((k * each))}"
        k=$((k + 1))
    done
    local list
    list=$(IFS=,; echo "${files[*]}")
    echo "[{\"cmd\": \"import\", \"files\": [$list]}$moves, {\"cmd\": \"export\", \"format\": \"wav\", \"path\": \"$work/$name.wav\"}]" \
        >"$work/$name.json"
    mkdir -p "$home/Documents"
    rm -f "$work/stop" "$work/disk"
    : >"$work/$name.out"
    watch_disk "$home/Documents" "$work/$name.out" &
    local watcher=$!
    local failed=0
    HOME=$home XDG_DOCUMENTS_DIR=$home/Documents TAMBERLO_AUDIO_DEVICE=null TAMBERLO_LOG_STDERR=0 \
        /usr/bin/time -f "%e %M" -o "$work/$name.time" "$script_tool" "$work/$name.json" >"$work/$name.out" 2>&1 || failed=1
    touch "$work/stop"
    wait "$watcher"
    if [ "$failed" = 1 ] || ! grep -q "export: succeeded" "$work/$name.out"; then
        echo "export_scale_bench: $name did not export:" >&2
        grep "export:\|HUD" "$work/$name.out" | tail -5 >&2 || true
    fi
    local wall kilobytes base peak
    read -r wall kilobytes <"$work/$name.time"
    read -r peak <"$work/disk"
    # The export takes its work files with it: what stays is what the document holds before it.
    base=$(du -sk "$home/Documents" | cut -f1)
    local audio=$(((seconds > 0 ? seconds * 44100 : 1) * 8 / 1048576))
    printf "%-12s %3d clips over %5d s: %7.1f s %6d MB resident  documents %6d MB at the export, +%6d MB at most (the audio as float: %d MB)\n" \
        "$name" "$count" "$seconds" "$wall" "$((kilobytes / 1024))" "$((base / 1024))" "$(((peak - base) / 1024))" "$audio"
    rm -rf "$home" "$work/$name.wav"
}

echo "wav exports of many clips over a long timeline ($script_tool)"
for c in $cases; do
    case $c in
    ten-minutes) run_case ten-minutes 600 60 ;;
    one-hour) run_case one-hour 3600 100 ;;
    at-once) run_case at-once 0 3000 ;;
    rates) run_case rates 600 600 22050 48000 ;;
    *) echo "export_scale_bench: no case $c" >&2; exit 1 ;;
    esac
done
