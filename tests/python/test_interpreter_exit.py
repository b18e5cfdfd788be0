"""A program that exits while a daemon thread is inside compute() ends
normally; each case runs in a fresh interpreter, since the fault was an abort."""
import pytest

# The daemon thread signals from inside compute(); the main thread then
# returns at once, so the interpreter shuts down while the thread is either
# in device work (waiting to take the interpreter lock back afterwards) or
# inside a control method that keeps sleeping.
EXIT_DURING_COMPUTE = """
import threading, time, types
import numpy as np
from velloquarin import _cuda

name, settings, where = {name!r}, {settings!r}, {where!r}
rng = np.random.default_rng(7)
atoms = 96
batch = types.SimpleNamespace(
    numbers=rng.choice([1, 8], atoms).astype(np.int32),
    positions=rng.uniform(0.0, 9.0, (atoms, 3)),
    cells=(np.eye(3) * 9.0).reshape(1, 3, 3),
    pbc=np.ones((1, 3), np.int32),
    offsets=np.array([0, atoms], np.int64),
)
inside = threading.Event()

class Control:
    def reset(self, structures):
        if where == "device work":
            inside.set()

    def cancelled(self):
        if where == "control method":
            inside.set()
            while True:
                time.sleep(0.001)
        return False

    def mark_completed(self):
        pass

backend = _cuda.CudaBackend(name, settings)

def run():
    while True:
        backend.compute(batch, Control())

threading.Thread(target=run, daemon=True).start()
assert inside.wait(60)
print("exiting", flush=True)
"""

DESCRIPTORS = [
    ("NeighborList", {"cutoff": 3.0}),
    ("SoapPowerSpectrum", {"species": [1, 8], "cutoff": 3.0, "max_radial": 3, "max_angular": 3}),
    ("SortedDistances", {"species": [1, 8], "cutoff": 3.0, "max_neighbors": 12}),
]


@pytest.mark.parametrize("where", ["device work", "control method"])
@pytest.mark.parametrize("name, settings", DESCRIPTORS, ids=[name for name, _ in DESCRIPTORS])
def test_exit_with_a_daemon_thread_in_compute(run_python, name, settings, where):
    finished = run_python(EXIT_DURING_COMPUTE.format(name=name, settings=settings, where=where))
    assert finished.stdout == "exiting\n"
    assert finished.returncode == 0, finished.stderr
    assert "terminate" not in finished.stderr
