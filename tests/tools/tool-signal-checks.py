#!/usr/bin/python3
"""sonora-tool's writing commands ended by a signal, or finding another file put at their output,
at chosen moments: the tool waits at a moment of its own (SONORA_TOOL_PAUSE=POINT:FIFO) until this
script has opened the FIFO, acted, and closed it again, so that nothing depends on timing.

    tool-signal-checks.py SONORA_TOOL offline|realtime

offline: a file written in place (a writable file in a folder the user may not write), ended by
SIGTERM, SIGINT or SIGHUP after its truncation and part-way through the copy, is its old bytes or
the whole new output; every writing command ended when its output is staged leaves nothing behind
and an older file as it was; a file renamed over OUT meanwhile is left alone and the command fails
saying so. realtime: `fx --realtime`, `osc --realtime` and `play --capture` ended so leave no capture file."""
import errno
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

tool, mode = os.path.abspath(sys.argv[1]), sys.argv[2]
failures = []
SIGNALS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
root = os.getuid() == 0
# As root the folder's permissions bind no one: the tool runs as nobody.
as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if root else []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def write_wav(path, seconds, frequency, channels=2, rate=44100):
    frames = int(seconds * rate)
    with wave.open(path, "wb") as f:
        f.setnchannels(channels)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * frequency * i / rate))) * channels
                               for i in range(frames)))
    os.chmod(path, 0o644)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listing(folder):
    return sorted(os.listdir(folder))


T = tempfile.mkdtemp()
os.chmod(T, 0o755)
TMP = os.path.join(T, "tmp")
os.mkdir(TMP)
os.chmod(TMP, 0o1777)
env = dict(os.environ, TMPDIR=TMP, TAMBERLO_AUDIO_DEVICE="null", TAMBERLO_LOG_STDERR="0", HOME=T,
           XDG_STATE_HOME=os.path.join(T, "state"), XDG_CONFIG_HOME=os.path.join(T, "config"))
IN = os.path.join(T, "in.wav")
write_wav(IN, 2.0, 440)


def default_signals():
    # A shell may start this script with SIGINT ignored, which the tool would keep.
    for number in SIGNALS:
        signal.signal(number, signal.SIG_DFL)


def gated(command, point, act, cwd, user=()):
    """Runs COMMAND until it waits at POINT, calls act(pid), lets it go on; (status, stderr)."""
    gate = os.path.join(T, "gate")
    os.mkfifo(gate)
    os.chmod(gate, 0o666)
    err = os.path.join(T, "err")
    with open(err, "wb") as errors:
        process = subprocess.Popen(list(user) + [tool] + command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=errors,
                                   env=dict(env, SONORA_TOOL_PAUSE=point + ":" + gate), preexec_fn=default_signals)
    writer = None
    # Open for writing once the tool holds it open for reading, i.e. waits at the point.
    while writer is None and process.poll() is None:
        try:
            writer = os.open(gate, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            time.sleep(0.005)  # polls; how long the tool takes to get there does not matter
    reached = writer is not None
    if reached:
        act(process.pid)
        os.close(writer)
    status = process.wait()
    os.unlink(gate)
    text = read(err).decode("utf-8", "replace")
    check(reached, "%s never reached %s: status %d, %s" % (command, point, status, text))
    return status, text


def make_folder(name):
    folder = os.path.join(T, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.mkdir(folder)
    os.chmod(folder, 0o777)
    return folder


def no_leftovers(folder, before, what):
    check(listing(folder) == before, "%s left %s in its folder (had %s)" % (what, listing(folder), before))
    check(listing(TMP) == [], "%s left %s in TMPDIR" % (what, listing(TMP)))


def in_place_checks():
    # What the commands write over the file, made once in a folder of our own.
    ref = make_folder("ref")
    commands = {
        "convert": lambda out: ["convert", IN, out],
        "extract": lambda out: ["extract", IN, out, "0", "1.5"],
    }
    names = {"convert": "p.wav", "extract": "p.caf"}
    new = {}
    for name, command in commands.items():
        out = os.path.join(ref, names[name])
        status = subprocess.run([tool] + command(out), env=env, stdout=subprocess.DEVNULL).returncode
        check(status == 0, "%s into a folder of our own: status %d" % (name, status))
        new[name] = read(out)
    old = os.urandom(200000)
    closed = os.path.join(T, "closed")
    for name, command in commands.items():
        for point in ("truncated", "copying"):
            for number in SIGNALS:
                what = "%s in place ended by %s when %s" % (name, number.name, point)
                shutil.rmtree(closed, ignore_errors=True)
                os.mkdir(closed)
                out = os.path.join(closed, names[name])
                with open(out, "wb") as f:
                    f.write(old)
                if root:
                    os.chown(out, 65534, 65534)
                    os.chmod(closed, 0o755)
                else:
                    os.chmod(closed, 0o555)
                inode = os.stat(out).st_ino
                status, err = gated(command(out), point, lambda pid: os.kill(pid, number), T, as_user)
                bytes_now = read(out)
                check(bytes_now in (old, new[name]),
                      "%s: the file is neither its old bytes nor the new output (%d bytes, old %d, new %d)"
                      % (what, len(bytes_now), len(old), len(new[name])))
                check(os.stat(out).st_ino == inode, "%s: the file was replaced" % what)
                check(status == -number, "%s: status %d, %s" % (what, status, err))
                no_leftovers(closed, [names[name]], what)
                os.chmod(closed, 0o755)
    # A file renamed over the one written in place (as root only: nobody else can put it there).
    if root:
        shutil.rmtree(closed, ignore_errors=True)
        os.mkdir(closed)
        out = os.path.join(closed, "p.wav")
        with open(out, "wb") as f:
            f.write(old)
        os.chown(out, 65534, 65534)
        theirs = os.path.join(closed, "theirs")
        with open(theirs, "wb") as f:
            f.write(b"theirs")
        os.chown(theirs, 65534, 65534)  # a file the user may write, so that only its identity tells it apart
        status, err = gated(["convert", IN, out], "commit", lambda pid: os.rename(theirs, out), T, as_user)
        check(status == 1 and read(out) == b"theirs" and "could not be put at" in err,
              "convert in place with a file renamed over OUT: status %d, OUT %r, %s" % (status, read(out)[:10], err))
        no_leftovers(closed, ["p.wav"], "convert in place with a file renamed over OUT")


# NAME: the command writing OUT (a name in the current folder).
STAGED = {
    "convert": lambda out: ["convert", IN, out],
    "extract": lambda out: ["extract", IN, out, "0", "1"],
    "mix": lambda out: ["mix", out, "--clip", IN + "@0.5"],
    "roundtrip-int16": lambda out: ["roundtrip-int16", IN, out],
    "dump": lambda out: ["dump", IN, out],
    "fx": lambda out: ["fx", "fader", IN, out],
    "osc": lambda out: ["osc", "sine", "440", "0.5", "1", out],
    "record": lambda out: ["record", IN, out],
}
REALTIME = {
    "fx --realtime": lambda out: ["fx", "fader", SHORT, out, "--realtime"],
    "osc --realtime": lambda out: ["osc", "sine", "440", "0.5", "0.3", out, "--realtime"],
    "play --capture": lambda out: ["play", "--capture", out, "--seconds", "0.3", "--clip", SHORT + "@0"],
}
SHORT = os.path.join(T, "short.wav")
write_wav(SHORT, 0.3, 440)


def ended_checks(commands, signals):
    """Each command ended by each signal once its output is staged whole: nothing left, an older
    file (or none) as it was."""
    for name, command in commands.items():
        out = "out.caf" if name.startswith("extract") else "out.raw" if name.startswith("dump") else "out.wav"
        for number in signals:
            for older in (False, True):
                what = "%s ended by %s%s" % (name, number.name, " over an older file" if older else "")
                folder = make_folder("ended")
                if older:
                    with open(os.path.join(folder, out), "wb") as f:
                        f.write(b"older")
                before = listing(folder)
                stamp = os.stat(os.path.join(folder, out)) if older else None
                status, err = gated(command(out), "commit", lambda pid: os.kill(pid, number), folder)
                check(status == -number, "%s: status %d, %s" % (what, status, err))
                no_leftovers(folder, before, what)
                if older:
                    now = os.stat(os.path.join(folder, out))
                    check(read(os.path.join(folder, out)) == b"older" and now.st_ino == stamp.st_ino,
                          "%s: the older file changed" % what)


def renamed_over_checks():
    """A file renamed over OUT while the command runs stays; the command fails saying so."""
    for name, command in STAGED.items():
        out = "out.caf" if name == "extract" else "out.raw" if name == "dump" else "out.wav"
        for older in (False, True):
            what = "%s with a file renamed over %s OUT" % (name, "an older" if older else "a new")
            folder = make_folder("over")
            if older:
                with open(os.path.join(folder, out), "wb") as f:
                    f.write(b"older")
            with open(os.path.join(folder, "theirs"), "wb") as f:
                f.write(b"theirs")
            status, err = gated(command(out), "commit",
                                lambda pid: os.rename(os.path.join(folder, "theirs"), os.path.join(folder, out)), folder)
            check(status == 1, "%s: status %d, %s" % (what, status, err))
            check("the output could not be put at " + out in err, "%s says: %s" % (what, err))
            check(read(os.path.join(folder, out)) == b"theirs", "%s: their file was written over" % what)
            no_leftovers(folder, [out], what)


try:
    if mode == "offline":
        in_place_checks()
        ended_checks(STAGED, SIGNALS)
        renamed_over_checks()
    else:
        ended_checks(REALTIME, SIGNALS)
finally:
    shutil.rmtree(T, ignore_errors=True)

for failure in failures:
    print("FAIL: " + failure)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
