# Shared by the online services' shell scenarios (sourced): a loopback recorder, the driver and
# the comparison. Needs T (a scratch folder) and TOOLS (where tamberlo-online is; when empty, the
# first that holds it of TOOLS_DIR, ./tests/tools and . (run from the build folder or its tools
# folder), and the checkout's build/tests/tools); sets RECORDER and `failed`.
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RECORDER=
failed=0
if [ -z "$TOOLS" ]; then
    for candidate in "${TOOLS_DIR:-}" "$PWD/tests/tools" "$PWD" "$HERE/../../build/tests/tools"; do
        if [ -n "$candidate" ] && [ -x "$candidate/tamberlo-online" ]; then TOOLS=$candidate; break; fi
    done
    if [ -z "$TOOLS" ]; then
        echo "tamberlo-online is not built: build the checkout into build/, or give its folder as the first argument" >&2
        rm -rf "$T"
        exit 2
    fi
fi
cleanup() {
    [ -n "$RECORDER" ] && kill "$RECORDER" 2>/dev/null || true
    rm -rf "$T"
}
trap cleanup EXIT

# recorder NAME CONFIG_JSON: starts a recorder logging to $T/NAME.log; every endpoint points at it.
recorder() {
    [ -n "$RECORDER" ] && kill "$RECORDER" 2>/dev/null || true
    echo "$2" > "$T/$1.json"
    rm -f "$T/$1.port"
    /usr/bin/python3 "$HERE/online-recorder.py" "$T/$1.port" "$T/$1.log" "$T/$1.json" &
    RECORDER=$!
    # Until it says its port (a loaded machine may take long to start Python), or it ended.
    for _ in $(seq 1200); do
        [ -f "$T/$1.port" ] && break
        kill -0 "$RECORDER" 2>/dev/null || break
        sleep 0.05
    done
    touch "$T/$1.log"
    export TAMBERLO_EVENTLOG_URL=http://127.0.0.1:$(cat "$T/$1.port")
    export TAMBERLO_COLLECT_URL=$TAMBERLO_EVENTLOG_URL TAMBERLO_FEEDBACK_URL=$TAMBERLO_EVENTLOG_URL
}

# drive NAME STEPS_JSON: runs the driver; its standard output goes to $T/NAME.out.
drive() {
    echo "$2" > "$T/$1.steps.json"
    "$TOOLS/tamberlo-online" "$T/$1.steps.json" > "$T/$1.out" || true
}

# drive_until NAME STEPS_JSON PATH COUNT: runs the driver (its steps ending in a long wait) until the
# recorder has logged COUNT posts to PATH (at most two minutes), then ends it.
drive_until() {
    echo "$2" > "$T/$1.steps.json"
    "$TOOLS/tamberlo-online" "$T/$1.steps.json" > "$T/$1.out" &
    local driver=$! posts
    for _ in $(seq 1200); do
        posts=$(grep -c "\"path\": \"$3\"" "$T/$1.log" || true)
        [ "$posts" -ge "$4" ] && break
        kill -0 "$driver" 2>/dev/null || break
        sleep 0.1
    done
    kill "$driver" 2>/dev/null || true
    wait "$driver" || true
}

expect() {  # expect DESCRIPTION ACTUAL WANTED
    if [ "$2" != "$3" ]; then echo "$1: got '$2', want '$3'"; failed=1; fi
}
