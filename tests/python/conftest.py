"""Shared fixtures: the host build's modules, a batch builder, a one-shot
compute and a reset of the stand-in's test controls after every test.

VQ_STANDIN_MODES runs the whole suite with test modes of the stand-in on, a
comma-separated list of: reversed, shuffled or shuffled=SEED (thread order),
poison_shared, delayed_copies, unordered_legacy, pointer_checks. Only this
harness reads it; the modes are applied before the first test and again after
every reset."""
import gc
import os
import pathlib
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

# The build under test comes from PYTHONPATH (the sanitizer stage sets its
# own); without one, the host build of this checkout.
BUILD_PYTHON = pathlib.Path(__file__).resolve().parents[2] / "build" / "host" / "python"
try:
    import _vq_standin
except ImportError:
    sys.path.insert(0, str(BUILD_PYTHON))
    import _vq_standin  # noqa: E402
from velloquarin import _cuda  # noqa: E402


def make_batch(structures):
    """A batch object from (numbers, positions, cell, periodic) tuples; cell
    None means a non-periodic structure with an all-zero cell."""
    numbers, positions, cells, pbc, offsets = [], [], [], [], [0]
    for structure_numbers, structure_positions, cell, periodic in structures:
        numbers.extend(structure_numbers)
        positions.extend(np.asarray(structure_positions, dtype=np.float64).reshape(-1, 3))
        cells.append(np.zeros((3, 3)) if cell is None else np.asarray(cell, dtype=np.float64))
        pbc.append([1, 1, 1] if periodic else [0, 0, 0])
        offsets.append(len(numbers))
    return types.SimpleNamespace(
        numbers=np.asarray(numbers, dtype=np.int32),
        positions=np.asarray(positions, dtype=np.float64).reshape(-1, 3),
        cells=np.asarray(cells, dtype=np.float64).reshape(-1, 3, 3),
        pbc=np.asarray(pbc, dtype=np.int32).reshape(-1, 3),
        offsets=np.asarray(offsets, dtype=np.int64),
    )


def compute_once(cuda, name, batch, settings):
    """The result of one compute on a fresh backend, closed afterwards."""
    backend = cuda.CudaBackend(name, settings)
    try:
        return backend.compute(batch)
    finally:
        backend.close()


def assert_failed_allocation_recovers(cuda, standin, backend, batch, nth, message):
    """Fails the nth device allocation of a compute that has run once: the
    error names the table, nothing leaks, and the next compute gives the
    first result again. Closes the backend."""
    expected = backend.compute(batch)["values"]  # the reusable buffers now hold this batch
    before = standin.bytes_in_use()
    standin.fail_nth_allocation(nth)
    with pytest.raises(cuda.CudaOutOfMemory, match=f"^{message}: out of memory$"):
        backend.compute(batch)
    standin.fail_nth_allocation(0)
    assert standin.bytes_in_use() == before
    np.testing.assert_array_equal(backend.compute(batch)["values"], expected)
    backend.close()


def assert_lasting_failure_fails_the_fresh_start(cuda, standin, backend, batch, nth, made, message):
    """Fails the nth device allocation of a compute on a backend that holds
    buffers of earlier calls, and every one after it: the call runs once more
    from a fresh backend's state, fails there too, and raises the first run's
    error, `message`, holding no more than `made` bytes (what the backend
    held when it was made) afterwards."""
    standin.fail_nth_allocation(nth, 1 << 20)
    try:
        with pytest.raises(cuda.CudaOutOfMemory, match=f"^{message}: out of memory$"):
            backend.compute(batch)
    finally:
        standin.fail_nth_allocation(0)
    assert standin.bytes_in_use() == made


def assert_second_compute_allocates_nothing(standin, backend, batch):
    """A second identical compute allocates and frees no device memory (an
    armed allocation failure would stop it) and gives the first result."""
    expected = backend.compute(batch)["values"]
    counts = standin.allocation_count(), standin.live_allocations()
    standin.fail_nth_allocation(1)
    try:
        values = backend.compute(batch)["values"]
    finally:
        standin.fail_nth_allocation(0)
    assert (standin.allocation_count(), standin.live_allocations()) == counts
    np.testing.assert_array_equal(values, expected)


def counted_compute(standin, backend, batch):
    """The values of one compute and the stand-in's counts of its device work."""
    standin.reset_counters()
    standin.set_counting(True)
    try:
        values = backend.compute(batch)["values"]
    finally:
        standin.set_counting(False)
    return values, standin.counters()


def assert_steady_second_compute(standin, backend, batch, table_uploads):
    """The second of two identical computes allocates and frees no device
    memory, uploads only what the first uploaded for the batch (the first
    also uploaded `table_uploads` tables of the settings), waits at most 4
    times and gives the first rows bit for bit. Returns its counts."""
    first, grown = counted_compute(standin, backend, batch)
    second, steady = counted_compute(standin, backend, batch)
    assert (steady["allocations"], steady["frees"]) == (0, 0)
    assert steady["host_to_device_copies"] == grown["host_to_device_copies"] - table_uploads
    assert steady["host_waits"] <= 4
    np.testing.assert_array_equal(second, first)
    return steady


def first_compute_failure_messages(cuda, standin, name, settings, batch):
    """Fails each device allocation of a first compute in turn, on a fresh
    backend each time: the call raises CudaOutOfMemory, the next compute of
    that backend gives the undisturbed result and close frees everything.
    Returns the messages in allocation order."""
    expected = compute_once(cuda, name, batch, settings)["values"]
    baseline = standin.bytes_in_use()
    messages = []
    while True:
        backend = cuda.CudaBackend(name, settings)
        standin.fail_nth_allocation(len(messages) + 1)
        try:
            backend.compute(batch)
        except cuda.CudaOutOfMemory as error:
            messages.append(str(error))
        else:
            backend.close()
            return messages
        finally:
            standin.fail_nth_allocation(0)
        np.testing.assert_array_equal(backend.compute(batch)["values"], expected)
        backend.close()
        assert standin.bytes_in_use() == baseline


OUTPUT_FAILURE = "could not allocate the CUDA output buffer"
WORKSPACE_FAILURE = "could not allocate the CUDA workspace"


def assert_first_compute_allocations_end_with(cuda, standin, name, settings, batch, messages):
    """The failures of a first compute's allocations, after those of the batch
    and its graph, are `messages` in this order (see
    first_compute_failure_messages)."""
    failures = first_compute_failure_messages(cuda, standin, name, settings, batch)
    expected = [f"{message}: out of memory" for message in messages]
    assert expected[0] in failures
    assert failures[failures.index(expected[0]):] == expected


class RecordingControl:
    """A control object that records its calls; `cancel_at` lists the
    (1-based) cancelled() calls that answer True, `on_cancelled` runs inside
    every cancelled() call."""

    def __init__(self, cancel_at=(), on_cancelled=None):
        self.calls = []
        self.cancel_at = set(cancel_at)
        self.on_cancelled = on_cancelled
        self.cancelled_calls = 0

    def reset(self, structures):
        self.calls.append(("reset", structures))

    def cancelled(self):
        self.cancelled_calls += 1
        self.calls.append("cancelled")
        if self.on_cancelled is not None:
            self.on_cancelled(self.cancelled_calls)
        return self.cancelled_calls in self.cancel_at

    def mark_completed(self):
        self.calls.append("mark_completed")


def run_python(code, timeout=120):
    """Runs `code` in a fresh interpreter that imports the build under test;
    the environment (and with it the sanitizer stage's preloads) is passed
    on. Returns the completed process."""
    env = dict(os.environ)
    build = os.path.dirname(_vq_standin.__file__)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [build, env.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True, timeout=timeout
    )


@pytest.fixture(name="run_python")
def run_python_fixture():
    return run_python


@pytest.fixture
def cuda():
    return _cuda


@pytest.fixture
def standin():
    # A backend an earlier test left in a reference cycle (a traceback holding
    # its frame) frees its device memory whenever the collector runs, which
    # would move a byte count taken now: collect it first.
    if _vq_standin.bytes_in_use():
        gc.collect()
    return _vq_standin


@pytest.fixture(name="make_batch")
def make_batch_fixture():
    return make_batch


@pytest.fixture(name="RecordingControl")
def recording_control_fixture():
    return RecordingControl


def _mode_setters():
    return {
        "reversed": lambda: _vq_standin.set_thread_order("reversed"),
        "poison_shared": lambda: _vq_standin.set_shared_memory_poison(True),
        "delayed_copies": lambda: _vq_standin.set_delayed_device_to_host_copies(True),
        "unordered_legacy": lambda: _vq_standin.set_unordered_legacy_stream(True),
        "pointer_checks": lambda: _vq_standin.set_kernel_pointer_checks(True),
    }


def parse_standin_modes(text):
    """The mode switches that `text` names, as calls; raises on an unknown name."""
    setters = _mode_setters()
    calls = []
    for item in filter(None, (part.strip() for part in text.split(","))):
        name, _, seed = item.partition("=")
        if name == "shuffled" and (seed.isdigit() or not seed):
            calls.append(lambda seed=int(seed or 0): _vq_standin.set_thread_order("shuffled", seed))
        elif name in setters and not seed:
            calls.append(setters[name])
        else:
            raise pytest.UsageError(f"unknown stand-in mode in VQ_STANDIN_MODES: {item}")
    return calls


SESSION_MODES = parse_standin_modes(os.environ.get("VQ_STANDIN_MODES", ""))


def apply_session_modes():
    for call in SESSION_MODES:
        call()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "pinned: compares with stored values; its inputs must build alike on every CPU")


def pytest_report_header(config):
    if SESSION_MODES:
        return f"stand-in modes: {os.environ['VQ_STANDIN_MODES']}"
    return None


apply_session_modes()


@pytest.fixture(autouse=True)
def reset_standin_controls():
    yield
    _vq_standin.reset_controls()
    apply_session_modes()
