"""Drives `ravik list --watch` against virtual cameras; run under umockdev-wrapper with the ravik
module on PYTHONPATH and the tool in RAVIK (test_cli_watch.py does so).

One camera is attached before the tool starts; a second is plugged in while it watches and
unplugged again; then Ctrl-C. Prints one JSON document: the lines the tool printed (parsed), its
exit code and its standard error.
"""
import json
import os
import selectors
import signal
import subprocess
import sys
import time

import ravik.sim

LIMIT = 30  # seconds for each line the tool owes


def next_line(proc, sel):
    end = time.monotonic() + LIMIT
    while time.monotonic() < end:
        if sel.select(timeout=0.2):
            line = proc.stdout.readline()
            if not line:
                break
            return json.loads(line)
    raise SystemExit("the tool printed no further line; stderr: " + proc.stderr.read())


def main():
    ravik.sim.add_camera("opt8241", port=1)
    proc = subprocess.Popen([os.environ["RAVIK"], "--json", "list", "--watch"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    lines = [next_line(proc, sel)]  # the camera attached: the watch runs from here on
    second = ravik.sim.add_camera("epc660", port=4, serial="SN-WATCH")
    lines.append(next_line(proc, sel))
    second.unplug()
    lines.append(next_line(proc, sel))
    proc.send_signal(signal.SIGINT)
    code = proc.wait(timeout=LIMIT)
    json.dump({"lines": lines, "code": code, "stderr": proc.stderr.read()}, sys.stdout)


if __name__ == "__main__":
    main()
