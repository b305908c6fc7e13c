"""Data blocks to and from the camera's flash, with progress."""

import os

import pytest

import ravik


@pytest.fixture
def block(tmp_path):
    data = bytes((i * 7 + 3) % 256 for i in range(2600))  # three chunks, the last one short
    path = tmp_path / "table.bin"
    path.write_bytes(data)
    return path, data


def test_download_with_progress_stores_the_block(opt, block):
    vc, cam = opt
    path, data = block
    calls = []
    cam.download(6, path, version=3, progress=lambda *a: calls.append(a))
    assert vc.flash_block(6) == (3, data)
    assert calls, "progress was never called"
    stages = [c[0] for c in calls]
    # The stages in their order, each reported at least once; bytes of the file acknowledged.
    order = [s for i, s in enumerate(stages) if i == 0 or stages[i - 1] != s]
    assert order == ["version_check", "erase", "transfer", "finish"]
    sent = [c[1:] for c in calls if c[0] == "transfer"]
    assert [d for d, _ in sent] == sorted(d for d, _ in sent)
    assert sent[-1] == (len(data), len(data)) and all(t == len(data) for _, t in sent)


def test_progress_returning_false_cancels_the_download(opt, block):
    vc, cam = opt
    path, data = block
    with pytest.raises(ravik.Error, match="cancelled"):
        cam.download(6, path, version=3, progress=lambda stage, done, total: False)
    stored = vc.flash_block(6)
    assert stored is None or stored[1] != data


def test_an_exception_in_progress_cancels_and_is_raised(opt, block):
    vc, cam = opt
    path, _ = block

    def progress(stage, done, total):
        raise KeyError("from progress")

    with pytest.raises(KeyError, match="from progress"):
        cam.download(6, path, version=3, progress=progress)


def test_a_version_that_is_not_newer_is_refused(opt, block):
    vc, cam = opt
    path, _ = block
    with pytest.raises(ravik.Error) as e:
        cam.download(6, path, version=1)  # the firmware's own version is 1
    assert e.value.function == "ravik_data_download"


def test_upload_reads_the_block_back(opt, block, tmp_path):
    vc, cam = opt
    path, data = block
    cam.download(6, path, version=3)
    seen = []
    out = cam.upload(6, tmp_path / "back.bin", progress=lambda *a: seen.append(a))
    assert out == str(tmp_path / "back.bin")
    assert (tmp_path / "back.bin").read_bytes() == data
    assert seen and seen[-1][0] == "finish"
    # No block of that type: nothing is written, not even a partial file.
    with pytest.raises(ravik.Error):
        cam.upload(9, tmp_path / "none.bin")
    assert not (tmp_path / "none.bin").exists()
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []


def test_a_missing_file_is_not_sent(opt, tmp_path):
    vc, cam = opt
    before = vc.stats()["status_queries"]
    with pytest.raises(FileNotFoundError):
        cam.download(6, tmp_path / "missing.bin", version=3)
    with pytest.raises(IsADirectoryError):
        cam.download(6, tmp_path, version=3)
    assert vc.stats()["status_queries"] == before


def test_firmware_upgrade_of_a_block_type_that_needs_no_restart(opt, block):
    vc, cam = opt
    path, data = block
    stages = []
    cam.upgrade_firmware(path, version=4, type=7, progress=lambda s, d, t: stages.append(s))
    assert vc.flash_block(7) == (4, data) and stages[-1] == "finish"
