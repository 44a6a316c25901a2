#!/usr/bin/env bash
# Peak memory and time of the editor's long-clip steps, driven headless through tamberlo-script,
# beside ffmpeg mixing the same files with amix in the same run:
#   - the import alone (what the process holds before the step),
#   - a wav export of one two-hour m4a, and of four two-hour clips (m4a, mp3, wav, m4a),
#   - a split of a two-hour m4a, and a copy of its track.
#
#   bench/export_bench.sh BUILD_DIR [FIXTURE_DIR]
#
# The fixtures (two hours, 44.1 kHz stereo) are made with ffmpeg into FIXTURE_DIR (default
# $TMPDIR/export_bench-fixtures) when they are not there yet; each step runs in a fresh HOME and
# documents folder on the null device. Figures: wall seconds and peak resident MB (/usr/bin/time).
set -euo pipefail

build=${1:?usage: export_bench.sh BUILD_DIR [FIXTURE_DIR]}
build=$(cd "$build" && pwd)
fixtures=${2:-${TMPDIR:-/tmp}/export_bench-fixtures}
script_tool=$build/tests/tools/tamberlo-script
[ -x "$script_tool" ] || { echo "export_bench: no $script_tool (build the tree first)" >&2; exit 1; }
for tool in ffmpeg /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "export_bench: $tool is needed" >&2; exit 1; }
done

mkdir -p "$fixtures"
tone() {  # tone FILE FREQUENCY CODEC-ARGS...
    local file=$1 frequency=$2
    shift 2
    [ -s "$fixtures/$file" ] && return
    ffmpeg -nostdin -v error -f lavfi -i "sine=f=$frequency:r=44100:d=7200" \
        -af "aformat=channel_layouts=stereo,volume=0.5" "$@" -y "$fixtures/$file.tmp.${file##*.}"
    mv "$fixtures/$file.tmp.${file##*.}" "$fixtures/$file"
}
tone long.m4a 440 -c:a aac -b:a 128k
tone long.mp3 330 -c:a libmp3lame -b:a 128k
tone long.wav 660 -c:a pcm_s16le
tone long2.m4a 550 -c:a aac -b:a 128k

work=$(mktemp -d "${TMPDIR:-/tmp}/export_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# measure NAME COMMAND...: one run, its wall time and peak resident size.
measure() {
    local name=$1
    shift
    local stats=$work/$name.time
    if ! /usr/bin/time -f "%e %M" -o "$stats" "$@" >"$work/$name.out" 2>&1; then
        echo "export_bench: $name failed:" >&2
        tail -20 "$work/$name.out" >&2
        exit 1
    fi
    read -r wall kilobytes <"$stats"
    printf "%-28s %8.1f s %8.0f MB\n" "$name" "$wall" "$((kilobytes / 1024))"
}

# editor NAME JSON-STEPS: runs the steps in a fresh home; an export must succeed.
editor() {
    local name=$1 steps=$2 home=$work/home-$1
    mkdir -p "$home/Documents"
    echo "[$steps]" >"$work/$name.json"
    HOME=$home XDG_DOCUMENTS_DIR=$home/Documents TAMBERLO_AUDIO_DEVICE=null TAMBERLO_LOG_STDERR=0 \
        measure "$name" "$script_tool" "$work/$name.json"
    if grep -q '"export"' "$work/$name.json" && ! grep -q "export: succeeded" "$work/$name.out"; then
        echo "export_bench: $name did not export:" >&2
        grep "export:\|HUD" "$work/$name.out" >&2 || true
        exit 1
    fi
    rm -rf "$home"
}

one="\"$fixtures/long.m4a\""
four="\"$fixtures/long.m4a\", \"$fixtures/long.mp3\", \"$fixtures/long.wav\", \"$fixtures/long2.m4a\""
import1="{\"cmd\": \"import\", \"files\": [$one]}"
import4="{\"cmd\": \"import\", \"files\": [$four]}"

echo "two-hour clips, 44.1 kHz stereo ($fixtures)"
editor import-1-m4a "$import1"
editor export-1-m4a "$import1, {\"cmd\": \"export\", \"format\": \"wav\", \"path\": \"$work/one.wav\"}"
measure ffmpeg-amix-1 ffmpeg -nostdin -v error -i "$fixtures/long.m4a" \
    -filter_complex "amix=inputs=1:normalize=0" -c:a pcm_s16le -y "$work/ffmpeg-one.wav"
editor import-4 "$import4"
editor export-4 "$import4, {\"cmd\": \"export\", \"format\": \"wav\", \"path\": \"$work/four.wav\"}"
measure ffmpeg-amix-4 ffmpeg -nostdin -v error -i "$fixtures/long.m4a" -i "$fixtures/long.mp3" \
    -i "$fixtures/long.wav" -i "$fixtures/long2.m4a" \
    -filter_complex "amix=inputs=4:normalize=0" -c:a pcm_s16le -y "$work/ffmpeg-four.wav"
editor split-1-m4a "$import1, {\"cmd\": \"split\", \"track\": 0, \"time\": 3600.0}"
editor copy-track-1-m4a "$import1, {\"cmd\": \"duplicateTrack\", \"track\": 0}"
