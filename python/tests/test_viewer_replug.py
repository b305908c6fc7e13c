"""`ravik view` follows its camera across an unplug: it says so and refuses settings (503)
while the camera is away, and streams again once the same camera is back."""

import http.client
import json
import os
import re
import signal
import subprocess
import time

import pytest

import ravik
import ravik.sim

BUILD = os.path.dirname(os.path.dirname(os.path.abspath(ravik.__file__)))
RAVIK = os.environ.get("RAVIK", os.path.join(BUILD, "..", "tools", "ravik"))


class Viewer:
    def __init__(self):
        self.proc = subprocess.Popen([RAVIK, "view", "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
        line = self.proc.stdout.readline()
        self.port = int(re.search(r"127\.0\.0\.1:(\d+)/", line).group(1))
        page = self.get("/")[1].decode()
        self.token = re.search(r'name="ravik-token" content="([0-9a-f]{32})"', page).group(1)

    def get(self, path, method="GET", body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        h = {"Host": "127.0.0.1:%d" % self.port}
        if getattr(self, "token", None):
            h["X-Ravik-Token"] = self.token
        if body is not None:
            h["Content-Type"] = "application/json"
        c.request(method, path, body=body, headers=h)
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, data

    def status(self):
        return json.loads(self.get("/api/status")[1])

    def wait_for(self, what, check, seconds=30):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            s = self.status()
            if check(s):
                return s
            time.sleep(0.1)
        raise AssertionError("the viewer never showed %s: %r" % (what, self.status()))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait()
            return None


def frames_of(s):
    return s.get("frame", {}).get("seq", 0)


# After the return, a setting that reaches the camera: an EPC camera's goes through its
# register bridge, which must serve the camera opened again.
@pytest.mark.skipif(not os.path.exists(RAVIK), reason="the ravik tool is not built")
@pytest.mark.parametrize("kind,setting", [
    ("opt8241", '{"name": "capture", "value": true}'),
    ("epc660", '{"name": "integration_time_us", "value": 600}'),
])
def test_the_viewer_follows_an_unplug_and_the_same_camera_back(make_camera, kind, setting):
    vc, _ = make_camera(kind, scene=ravik.sim.wall(1.2), open=False)
    v = Viewer()
    try:
        seen = frames_of(v.wait_for("frames", lambda s: frames_of(s) > 2))
        vc.unplug()
        s = v.wait_for("the unplug", lambda s: not s["camera"]["connected"])
        assert "unplugged" in s["last_error"]
        assert s["errors"].get("camera unplugged") == 1
        status, body = v.get("/api/control", "POST", '{"name": "capture", "value": true}')
        assert status == 503, body
        assert "unplugged" in json.loads(body)["error"]
        vc.replug()
        s = v.wait_for("the camera back", lambda s: s["camera"]["connected"] and s["capturing"])
        seen = frames_of(s)
        v.wait_for("new frames", lambda s: frames_of(s) > seen + 5)
        status, body = v.get("/api/control", "POST", setting)
        assert status == 200, body
        assert json.loads(body)["accepted"] is not None, body
        v.wait_for("frames after the setting", lambda s: frames_of(s) > seen + 10)
    finally:
        code = v.stop()
    assert code == 0
