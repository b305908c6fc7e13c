"""docs/other-tools.md as a reader follows it: every ```sh block runs, in page order, in one
empty folder, with `ravik` the tool under test and `python3` the system's Python. A block
whose command fails (each runs under `set -eu -o pipefail`) fails the test."""
import os
import subprocess
import tempfile
import unittest

from ravik_run import RAVIK

PAGE = os.path.join(os.path.dirname(__file__), "..", "..", "docs", "other-tools.md")
BLOCK_TIMEOUT_S = 60


def fenced_blocks(text):
    """The fenced blocks of the page in order: (language, section, body)."""
    blocks, section = [], ""
    lines = iter(text.splitlines())
    for line in lines:
        if line.startswith("## "):
            section = line[3:].strip()
        if not line.startswith("```"):
            continue
        body = []
        for inner in lines:
            if inner.strip() == "```":
                break
            body.append(inner)
        else:
            raise AssertionError(f"a block in '{section}' is never closed")
        blocks.append((line[3:].strip(), section, "\n".join(body) + "\n"))
    return blocks


def reader_path(bin_dir):
    """PATH with the tool under test as `ravik` and the system's Python as `python3`."""
    os.symlink(os.path.abspath(RAVIK) if os.sep in RAVIK else RAVIK, os.path.join(bin_dir, "ravik"))
    os.symlink("/usr/bin/python3", os.path.join(bin_dir, "python3"))
    return bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")


class OtherToolsPage(unittest.TestCase):
    def test_every_command_of_the_page_runs(self):
        with open(PAGE, encoding="utf-8") as f:
            text = f.read()
        fenced = fenced_blocks(text)
        # A command in another kind of block would never be run: output is shown as text.
        for lang, section, _ in fenced:
            self.assertIn(lang, ("sh", "text"), f"a block in '{section}' that is never run")
        blocks = [(section, body) for lang, section, body in fenced if lang == "sh"]
        if os.environ.get("RAVIK_WITH_BAGS") == "0":  # a tool built without ROS bags
            blocks = [(section, body) for section, body in blocks if section != "ROS bags"]
        gst_plugins = os.environ.get("RAVIK_GST_PLUGIN_DIR", "")
        if not gst_plugins:  # a build without the GStreamer plugin
            blocks = [(section, body) for section, body in blocks if section != "GStreamer"]
        self.assertGreaterEqual(len(blocks), 4, "the page's commands are in ```sh blocks")
        with tempfile.TemporaryDirectory(prefix="ravik-doc-") as work:
            bin_dir = os.path.join(work, ".bin")
            os.mkdir(bin_dir)
            env = dict(os.environ, PATH=reader_path(bin_dir))
            if gst_plugins:  # the build tree's plugin, as the page says, and a registry of its own
                env.update(GST_PLUGIN_PATH=gst_plugins,
                           GST_REGISTRY=os.path.join(work, ".gst-registry.bin"))
            for n, (section, body) in enumerate(blocks, 1):
                with self.subTest(block=n, section=section):
                    r = subprocess.run(["bash", "-c", "set -eu -o pipefail\n" + body], cwd=work,
                                       env=env, capture_output=True, text=True,
                                       timeout=BLOCK_TIMEOUT_S)
                    self.assertEqual(r.returncode, 0,
                                     f"block {n} ({section}) failed:\n{body}\n"
                                     f"--- stdout\n{r.stdout}\n--- stderr\n{r.stderr}")


if __name__ == "__main__":
    unittest.main()
