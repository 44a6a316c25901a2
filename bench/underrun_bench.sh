#!/usr/bin/env bash
# Dropouts of the editor's playback against aplay's on a busy machine.
#
# Starts a private sound server (a null sink, its own runtime folder and HOME, ended by its
# process id), busy processes beside it, and plays a steady 440 Hz tone through ALSA's default
# device (the server's plugin) with each player in turn, recording the sink's monitor with parec.
# For each player it prints the underruns the player itself counted (the editor's log of its
# count; aplay's "underrun!!!" lines), the dropouts heard (runs of silence in the recording between
# the first and the last sound) and the machine's load averages after the play. The server is
# PulseAudio, then PipeWire's PulseAudio service (private `pipewire`, `wireplumber` and
# `pipewire-pulse` on a private D-Bus, the null sink made through the service).
#
# What it needs and lacks is named with the Debian packages that bring it; run as root with
# --install, it installs them (without recommended packages). PipeWire's service is put beside
# PulseAudio, never in its place, and pipewire-alsa is never installed: ALSA's default device
# stays the desktop's.
#
#   bench/underrun_bench.sh [--seconds S] [--buffer-ms B] [--busy N] [--editor PATH]... [--no-realtime]
#                           [--server pulseaudio|pipewire|both] [--keep DIR] [--install]
#
# --seconds   length of each play (default 300)
# --buffer-ms aplay's buffer, to match the editor's (default 250; aplay takes buffer/4 periods)
# --busy      busy processes beside the players (default 4; they run for the whole measurement)
# --editor    a tamberlo-script binary to measure (repeatable, e.g. a build before and after a
#             change; default build/tests/tools/tamberlo-script)
# --no-realtime  run the players without the right to real-time scheduling, as an ordinary user
#             of a desktop that grants it to no one (the server keeps it)
# --server    the servers to measure (default both: PipeWire is then skipped, with the packages
#             it lacks named, where it is not installed; asked for alone, it is required)
# --keep      keep the recordings and logs in DIR
# --install   install the missing packages first (as root, with apt-get)
#
# aplay plays twice: with its own period (a quarter of its buffer) and with 512-frame periods.
set -euo pipefail

seconds=300
buffer_ms=250
busy=4
editors=()
keep=""
servers=both
player_prefix=()
install=no
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --buffer-ms) buffer_ms="$2"; shift 2 ;;
        --busy) busy="$2"; shift 2 ;;
        --editor) editors+=("$(realpath "$2")"); shift 2 ;;
        --keep) keep="$2"; shift 2 ;;
        --server) servers="$2"; shift 2 ;;
        --no-realtime) player_prefix=(setpriv --bounding-set -sys_nice); shift ;;
        --install) install=yes; shift ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
done
case "$servers" in pulseaudio|pipewire|both) ;; *) echo "unknown server: $servers" >&2; exit 2 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
[ ${#editors[@]} -gt 0 ] || editors=("$root/build/tests/tools/tamberlo-script")

# The Debian packages that bring what is missing of "tool:package" pairs (an ALSA plugin is
# named by its file); prints nothing when all is there.
missing_packages() {
    local pair tool package found=()
    for pair in "$@"; do
        tool="${pair%%:*}" package="${pair#*:}"
        case "$tool" in
            alsa-pulse) compgen -G '/usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so' >/dev/null ||
                compgen -G '/usr/lib*/alsa-lib/libasound_module_pcm_pulse.so' >/dev/null ;;
            *) command -v "$tool" >/dev/null ;;
        esac || case " ${found[*]} " in *" $package "*) ;; *) found+=("$package") ;; esac
    done
    echo "${found[*]}"
}
# The players, the recorder and the analysis; PulseAudio's server where it is measured.
base_needs=(parec:pulseaudio-utils pactl:pulseaudio-utils aplay:alsa-utils alsa-pulse:libasound2-plugins
    sox:sox python3:python3)
[ ${#player_prefix[@]} -eq 0 ] || base_needs+=(setpriv:util-linux)
[ "$servers" = pipewire ] || base_needs+=(pulseaudio:pulseaudio)
pipewire_needs=(pipewire:pipewire pipewire-pulse:pipewire-pulse wireplumber:wireplumber dbus-daemon:dbus)

base_missing="$(missing_packages "${base_needs[@]}")"
pipewire_missing=""
[ "$servers" = pulseaudio ] || pipewire_missing="$(missing_packages "${pipewire_needs[@]}")"
if [ "$install" = yes ] && [ -n "$base_missing$pipewire_missing" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "--install needs root (or run: sudo apt-get install -y --no-install-recommends $base_missing $pipewire_missing)" >&2; exit 1; }
    # No recommended packages: dbus-user-session and rtkit would change how the desktop starts its sessions.
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $base_missing $pipewire_missing
    base_missing="$(missing_packages "${base_needs[@]}")"
    [ "$servers" = pulseaudio ] || pipewire_missing="$(missing_packages "${pipewire_needs[@]}")"
fi
if [ -n "$base_missing" ]; then
    echo "missing: apt-get install -y --no-install-recommends $base_missing (or run this as root with --install)" >&2
    exit 1
fi
if [ -n "$pipewire_missing" ]; then
    echo "PipeWire is not installed: apt-get install -y --no-install-recommends $pipewire_missing (not pipewire-alsa; or run this as root with --install)" >&2
    [ "$servers" = both ] || exit 1
fi

work="$(mktemp -d /tmp/underrun-bench-XXXXXX)"
runtime="$work/run"
mkdir -p "$runtime" "$work/server/.config" "$work/client/.config/pulse" "$work/client/Documents"
chmod 700 "$runtime"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [ -n "$keep" ]; then mkdir -p "$keep" && cp -r "$work"/. "$keep"/; fi
    rm -rf "$work"
}
trap cleanup EXIT

sink=underrun_bench
printf 'pcm.!default { type pulse }\nctl.!default { type pulse }\n' >"$work/client/.asoundrc"
printf 'autospawn = no\ndefault-server = unix:%s\n' "$runtime/native" >"$work/client/.config/pulse/client.conf"
client_env=(env -i "PATH=$PATH" LANG=C.UTF-8 "HOME=$work/client" "XDG_CONFIG_HOME=$work/client/.config"
    "XDG_DOCUMENTS_DIR=$work/client/Documents" "XDG_RUNTIME_DIR=$runtime" "PULSE_SERVER=unix:$runtime/native"
    "PULSE_CLIENTCONFIG=$work/client/.config/pulse/client.conf" "ALSA_CONFIG_PATH=$work/client/.asoundrc"
    QT_QPA_PLATFORM=offscreen TAMBERLO_MIDI_BACKEND=loopback)
server_env=(env -i "PATH=$PATH" "HOME=$work/server" "XDG_CONFIG_HOME=$work/server/.config" "XDG_RUNTIME_DIR=$runtime"
    "PIPEWIRE_RUNTIME_DIR=$runtime")
server_pids=()

wait_for_socket() {
    for _ in $(seq 300); do [ -S "$1" ] && return 0; sleep 0.1; done
    echo "the $2 server did not start:" >&2
    cat "$work"/server*.log >&2
    exit 1
}

start_pulseaudio() {
    cat >"$work/server.pa" <<EOF
load-module module-null-sink sink_name=$sink format=float32le rate=44100 channels=2 norewinds=1
set-default-sink $sink
load-module module-native-protocol-unix auth-anonymous=1 socket=$runtime/native
EOF
    "${server_env[@]}" pulseaudio -n -F "$work/server.pa" --system=no --daemonize=no --exit-idle-time=-1 \
        --use-pid-file=no --log-target=stderr 2>"$work/server.log" &
    server_pids=($!)
    pids+=($!)
    wait_for_socket "$runtime/native" PulseAudio
}

# PipeWire, its session manager and its PulseAudio service, all in the private runtime folder with
# a private D-Bus session (the session manager needs one); the service's socket is linked where
# PulseAudio's would be, and the null sink is made through it.
start_pipewire() {
    local pw_env=("${server_env[@]}" "DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus")
    dbus-daemon --session --nofork --address="unix:path=$runtime/bus" 2>"$work/server-dbus.log" &
    server_pids=($!)
    pids+=($!)
    wait_for_socket "$runtime/bus" D-Bus
    "${pw_env[@]}" pipewire 2>"$work/server-pipewire.log" &
    server_pids+=($!)
    pids+=($!)
    wait_for_socket "$runtime/pipewire-0" PipeWire
    "${pw_env[@]}" wireplumber 2>"$work/server-wireplumber.log" &
    server_pids+=($!)
    pids+=($!)
    "${pw_env[@]}" pipewire-pulse 2>"$work/server-pulse.log" &
    server_pids+=($!)
    pids+=($!)
    wait_for_socket "$runtime/pulse/native" "PipeWire's PulseAudio"
    ln -sf "$runtime/pulse/native" "$runtime/native"
    "${client_env[@]}" pactl load-module module-null-sink sink_name=$sink format=float32le rate=44100 channels=2 >/dev/null
    "${client_env[@]}" pactl set-default-sink $sink
    sleep 2
}

stop_server() {
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    server_pids=()
    rm -rf "${runtime:?}"/*
}

sox -n -r 44100 -c 2 -b 16 "$work/tone.wav" synth "$seconds" sine 440 vol 0.5
cat >"$work/client/script.json" <<EOF
[{"cmd": "import", "files": ["$work/tone.wav"]}, {"cmd": "play", "from": 0.0, "seconds": $seconds}]
EOF

for _ in $(seq "$busy"); do
    sh -c 'while :; do :; done' &
    pids+=($!)
done

# Runs of silence of at least 16 frames (a 440 Hz tone at half scale is near zero for one sample
# at most) between the first and the last sound of a raw float32 stereo recording.
analyse() {
    python3 - "$1" <<'EOF'
import array, sys
samples = array.array('f')
with open(sys.argv[1], 'rb') as f:
    samples.frombytes(f.read())
left = samples[0::2]
n = len(left)
first = next((i for i in range(n) if abs(left[i]) > 1e-3), n)
last = next((i for i in range(n - 1, -1, -1) if abs(left[i]) > 1e-3), -1)
runs, silent, run = 0, 0, 0
for i in range(first, last + 1):
    if abs(left[i]) < 1e-4:
        run += 1
    else:
        if run >= 16:
            runs += 1
            silent += run
        run = 0
heard = max(0, last - first + 1)
print(f"{runs} dropouts heard, {silent / 44100:.2f} s of silence, {heard / 44100:.1f} s of sound")
EOF
}

# Plays with "$@" in the client's environment while the monitor is recorded; prints the player's
# own output into $work/$name.log.
measure() {
    local name="$1"; shift
    parec --server="unix:$runtime/native" --device="$sink.monitor" --format=float32le --rate=44100 --channels=2 \
        --raw --latency-msec=20 "$work/$name.raw" &
    local recorder=$!
    pids+=($recorder)
    sleep 1
    (cd "$work/client" && "${client_env[@]}" "${player_prefix[@]}" "$@") >"$work/$name.log" 2>&1 || echo "$name ended with status $?" >&2
    sleep 1
    kill -INT "$recorder"; wait "$recorder" 2>/dev/null || true
}

# The machine's load averages over 1 and 5 minutes (after a 5-minute play, the second is its own).
load() { cut -d' ' -f1-2 /proc/loadavg; }

# Every player through the running server; $1 names the server.
run_all() {
    echo "$1: $seconds s plays, $busy busy processes, aplay at a ${buffer_ms} ms buffer${player_prefix:+, players without real-time scheduling}; load $(load)"
    local index=0 name counted flags
    for editor in "${editors[@]}"; do
        name="$1-editor$index"
        measure "$name" env TAMBERLO_LOG_STDERR=1 "$editor" script.json
        counted=$(grep -o 'underran [0-9]* times' "$work/$name.log" | awk '{s += $2} END {print s + 0}')
        echo "  editor ($editor): $counted underruns counted; $(analyse "$work/$name.raw"); load $(load)"
        index=$((index + 1))
    done
    measure "$1-aplay" aplay -q -D default --buffer-time=$((buffer_ms * 1000)) "$work/tone.wav"
    flags=$(grep -c 'underrun' "$work/$1-aplay.log" || true)
    echo "  aplay, its own period: $flags underruns; $(analyse "$work/$1-aplay.raw"); load $(load)"
    measure "$1-aplay512" aplay -q -D default --buffer-time=$((buffer_ms * 1000)) --period-size=512 "$work/tone.wav"
    flags=$(grep -c 'underrun' "$work/$1-aplay512.log" || true)
    echo "  aplay, 512-frame periods: $flags underruns; $(analyse "$work/$1-aplay512.raw"); load $(load)"
}

if [ "$servers" = pulseaudio ] || [ "$servers" = both ]; then
    start_pulseaudio
    run_all PulseAudio
    stop_server
fi
if [ "$servers" = pipewire ] || [ "$servers" = both ]; then
    if [ -z "$pipewire_missing" ]; then
        start_pipewire
        run_all PipeWire
        stop_server
    else
        echo "PipeWire: skipped, not installed ($pipewire_missing)"
    fi
fi
echo "load $(load)"
