"""An output that is the input seen through an overlay file system, as containers are made:
refused by shift_file and by plova-batch before any work, the input intact. The C++ suite
checks every arrangement (tests/fault_test.cpp); here the one of the report: a lower file copied
up by a change of its mode, converted from the merged view into the upper folder. Needs root, to
mount an overlay in a mount namespace of its own, which ends with the child that mounts it."""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

from conftest import UNCHECKED_PROMISE, signal, write_wav

CHILD = r"""
import json, os, subprocess, sys
import plova
from plova import batch

root = sys.argv[1]
folders = {name: os.path.join(root, name) for name in ("L", "U", "W", "M")}
options = "lowerdir={L},upperdir={U},workdir={W}".format(**folders)
mounted = subprocess.run(["mount", "-t", "overlay", "overlay", "-o", options, folders["M"]],
                         capture_output=True, text=True)
if mounted.returncode != 0:
    print(json.dumps({"skip": mounted.stderr.strip()}))
    sys.exit(0)
src, dst = os.path.join(root, "M", "in.wav"), os.path.join(root, "U", "in.wav")
os.chmod(src, 0o600)  # copied up
report = {}
try:
    plova.shift_file(src, dst, 3)
    report["shift_file"] = "converted"
except plova.PlovaError as e:
    report["shift_file"] = e.status
with open(os.path.join(root, "jobs.csv"), "w") as f:
    f.write("input,output,key\nM/in.wav,U/in.wav,3\n")
# No scheduler listens there: the refusal comes before any connection.
report["batch"] = batch.main(["--manifest", os.path.join(root, "jobs.csv"), "--scheduler",
                              "tcp://127.0.0.1:9", "--results", os.path.join(root, "r.csv")])
with open(src, "rb") as f:
    report["input"] = f.read().hex()
print(json.dumps(report))
"""


def test_shift_file_and_plova_batch_refuse_the_input_through_an_overlay(tmp_path):
    if not sys.platform.startswith("linux"):
        pytest.skip("overlay file systems are Linux's")
    if os.geteuid() != 0:
        pytest.skip(UNCHECKED_PROMISE + "needs root (CAP_SYS_ADMIN) to mount an overlay")
    if shutil.which("unshare") is None:
        pytest.skip(UNCHECKED_PROMISE + "needs util-linux's unshare, for a mount namespace of "
                    "the test's own")
    for name in ("L", "U", "W", "M"):
        (tmp_path / name).mkdir()
    wav = write_wav(tmp_path / "L" / "in.wav", signal(4000, 2, np.int16, 1), 8000).read_bytes()
    done = subprocess.run(["unshare", "--mount", "--propagation", "private", sys.executable,
                           "-c", CHILD, str(tmp_path)], capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0 and "unshare failed" in done.stderr:
        pytest.skip(UNCHECKED_PROMISE +
                    f"cannot make a mount namespace here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout.strip().splitlines()[-1])
    if "skip" in report:
        pytest.skip(UNCHECKED_PROMISE + f"cannot mount an overlay here: {report['skip']}")
    assert report["shift_file"] == 1
    assert report["batch"] == 2 and "through an overlay" in done.stderr, done.stderr
    assert bytes.fromhex(report["input"]) == wav
    assert (tmp_path / "L" / "in.wav").read_bytes() == wav
