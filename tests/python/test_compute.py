"""The compute road: control protocol, cancellation, the backend lock."""
import re
import threading
import time

import numpy as np
import pytest

import _vq_core_probe as probe
from structures import DIMER, LONE_OXYGEN, WATER
from test_memory_pressure import FAMILIES


@pytest.fixture
def backend(cuda):
    made = cuda.CudaBackend("NeighborList", {})
    yield made
    made.close()


def test_control_call_sequence(backend, make_batch, RecordingControl):
    control = RecordingControl()
    backend.compute(make_batch([DIMER, LONE_OXYGEN, ([], [], None, False)]), control)
    assert control.calls == [("reset", 3), "cancelled", "cancelled"] + ["mark_completed"] * 3


def test_empty_batch_resets_with_zero_and_completes_nothing(backend, make_batch, RecordingControl):
    control = RecordingControl()
    result = backend.compute(make_batch([]), control)
    assert control.calls == [("reset", 0), "cancelled", "cancelled"]
    assert result["values"].shape == (0, 4)
    assert result["pair_records"].shape == (0, 5)
    assert result["row_offsets"].tolist() == [0]


def test_control_by_keyword_or_none(backend, make_batch, RecordingControl):
    batch = make_batch([DIMER])
    expected = backend.compute(batch)["pair_records"]
    np.testing.assert_array_equal(backend.compute(batch, None)["pair_records"], expected)
    control = RecordingControl()
    np.testing.assert_array_equal(backend.compute(batch=batch, control=control)["pair_records"], expected)
    assert control.calls[-1] == "mark_completed"


def test_cancelled_before_the_upload(backend, standin, make_batch, RecordingControl):
    control = RecordingControl(cancel_at={1})
    allocations = standin.allocation_count()
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        backend.compute(make_batch([DIMER]), control)
    assert control.calls == [("reset", 1), "cancelled"]
    assert standin.allocation_count() == allocations
    assert backend.compute(make_batch([DIMER]))["values"].shape == (2, 4)


def test_cancelled_after_the_device_work(backend, standin, make_batch, RecordingControl):
    control = RecordingControl(cancel_at={2})
    allocations = standin.allocation_count()
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        backend.compute(make_batch([DIMER]), control)
    assert control.calls == [("reset", 1), "cancelled", "cancelled"]
    assert standin.allocation_count() > allocations
    assert backend.compute(make_batch([DIMER]))["values"].shape == (2, 4)


class Answer:
    """A cancelled() answer whose truth value is `truth`, or raises it."""

    def __init__(self, truth):
        self.truth = truth

    def __bool__(self):
        if isinstance(self.truth, BaseException):
            raise self.truth
        return self.truth


def answering_control(answer, cancel_at):
    """A control whose cancelled() call number `cancel_at` returns `answer`
    and every other call False."""

    class Control:
        calls = 0

        def reset(self, n):
            pass

        def cancelled(self):
            Control.calls += 1
            return answer if Control.calls == cancel_at else False

        def mark_completed(self):
            pass

    return Control()


TRUTH_VALUES = [
    (0, False), (None, False), ("", False), ([], False), (np.bool_(False), False), (Answer(False), False),
    (np.bool_(True), True), (2.5, True), ("no", True), (["yes"], True), ({"a": 1}, True), (Answer(True), True),
    (object(), True),
]


# Every check reads the answer the same way: the first one, right after
# reset, and the last one, after the device work.
@pytest.mark.parametrize("cancel_at", [1, 2])
@pytest.mark.parametrize("answer, cancelled", TRUTH_VALUES)
def test_cancelled_answer_is_a_truth_value(backend, make_batch, answer, cancelled, cancel_at):
    control = answering_control(answer, cancel_at)
    if cancelled:
        with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
            backend.compute(make_batch([DIMER]), control)
    else:
        assert backend.compute(make_batch([DIMER]), control)["values"].shape == (2, 4)


# The check of the extended dispatch (the second call) as well.
@pytest.mark.parametrize("cancel_at", [1, 2, 3])
@pytest.mark.parametrize("answer, error", [
    (["yes"], RuntimeError("descriptor computation cancelled")),
    (Answer(ZeroDivisionError("from __bool__")), ZeroDivisionError("from __bool__")),
    (np.array([True, False]), ValueError("The truth value of an array")),
])
def test_cancelled_answer_errors_propagate_unchanged(cuda, make_batch, answer, error, cancel_at):
    backend = cuda.CudaBackend("SortedDistances", {"species": [1], "cutoff": 2.0})
    control = answering_control(answer, cancel_at)
    with pytest.raises(type(error), match="^" + str(error)) as raised:
        backend.compute(make_batch([DIMER]), control)
    assert type(raised.value) is type(error)
    assert backend.compute(make_batch([DIMER]))["values"].shape == (2, 8)
    backend.close()


def test_control_errors_propagate_unchanged(backend, make_batch):
    class Failing:
        def reset(self, n):
            raise KeyError("from reset")

    class FailingCancelled:
        def reset(self, n):
            pass

        def cancelled(self):
            raise ZeroDivisionError("from cancelled")

    with pytest.raises(KeyError, match="from reset"):
        backend.compute(make_batch([DIMER]), Failing())
    with pytest.raises(ZeroDivisionError, match="^from cancelled$"):
        backend.compute(make_batch([DIMER]), FailingCancelled())
    with pytest.raises(AttributeError):
        backend.compute(make_batch([DIMER]), object())
    assert backend.compute(make_batch([DIMER]))["values"].shape == (2, 4)


def test_bad_batch_leaves_the_backend_usable(backend, make_batch):
    batch = make_batch([LONE_OXYGEN])
    batch.pbc = np.array([[1, 1, 0]], dtype=np.int32)
    with pytest.raises(ValueError, match="^mixed periodicity is not supported; use all-zero or all-one pbc$"):
        backend.compute(batch)
    with pytest.raises(AttributeError):
        backend.compute(object())
    assert backend.compute(make_batch([DIMER]))["values"].shape == (2, 4)


@pytest.mark.parametrize("method", ["compute", "close"])
def test_control_calling_its_own_backend_is_refused(backend, make_batch, method):
    batch = make_batch([DIMER])

    class Reentrant:
        def reset(self, n):
            if method == "compute":
                backend.compute(batch)
            else:
                backend.close()

    with pytest.raises(RuntimeError, match="^CUDA backend is busy in this thread$"):
        backend.compute(batch, Reentrant())
    assert backend.compute(batch)["values"].shape == (2, 4)


def _sleepy_control(RecordingControl, started, log, tag):
    def on_cancelled(count):
        if count == 1:
            log.append((tag, "start", time.monotonic()))
            started.set()
            time.sleep(0.2)

    control = RecordingControl(on_cancelled=on_cancelled)
    original = control.mark_completed

    def mark_completed():
        original()
        log.append((tag, "end", time.monotonic()))

    control.mark_completed = mark_completed
    return control


def test_two_threads_on_one_backend_run_one_after_the_other(backend, make_batch, RecordingControl):
    batch = make_batch([DIMER])
    log, results, errors = [], {}, []

    def run(tag):
        try:
            results[tag] = backend.compute(batch, _sleepy_control(RecordingControl, threading.Event(), log, tag))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(tag,)) for tag in ("a", "b")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    assert sorted(results) == ["a", "b"]
    events = [(tag, kind) for tag, kind, _ in sorted(log, key=lambda entry: entry[2])]
    first = events[0][0]
    second = "b" if first == "a" else "a"
    assert events == [(first, "start"), (first, "end"), (second, "start"), (second, "end")]
    np.testing.assert_array_equal(results["a"]["pair_records"], results["b"]["pair_records"])


def test_close_waits_for_a_running_compute(backend, standin, make_batch, RecordingControl):
    batch = make_batch([DIMER])
    started, log, outcome = threading.Event(), [], {}
    control = _sleepy_control(RecordingControl, started, log, "compute")

    def run():
        outcome["result"] = backend.compute(batch, control)

    worker = threading.Thread(target=run)
    worker.start()
    assert started.wait(5)
    backend.close()
    closed_at = time.monotonic()
    worker.join()
    assert outcome["result"]["values"].shape == (2, 4)
    assert log[-1][1] == "end" and log[-1][2] <= closed_at
    with pytest.raises(RuntimeError, match="^CUDA backend is closed$"):
        backend.compute(batch)


def test_local_branch_protocol_and_atom_level_result(cuda, make_batch, RecordingControl):
    backend = cuda.CudaBackend("SoapRadialSpectrum", {"species": [1, 8], "max_radial": 2, "cutoff": 3.0})
    assert backend.feature_count == 2 * 2 * 3
    batch = make_batch([WATER, DIMER])
    control = RecordingControl()
    result = backend.compute(batch, control)
    # the local branch checks once more before its device work
    assert control.calls == [("reset", 2), "cancelled", "cancelled", "cancelled"] + ["mark_completed"] * 2
    assert list(result) == ["values", "level", "row_offsets", "labels", "metadata"]
    assert result["level"] == "atom"
    assert result["values"].shape == (5, 12) and result["values"].dtype == np.float64
    assert result["row_offsets"] is batch.offsets
    assert result["labels"] == [f"SoapRadialSpectrum:{i}" for i in range(12)]
    assert result["metadata"] == backend.metadata()

    batch.offsets = [0, 3, 5]  # converted, so a new array
    converted = backend.compute(batch)["row_offsets"]
    assert converted.dtype == np.int64 and converted.tolist() == [0, 3, 5]

    control = RecordingControl(cancel_at={2})
    with pytest.raises(RuntimeError, match="^descriptor computation cancelled$"):
        backend.compute(batch, control)
    assert control.calls == [("reset", 2), "cancelled", "cancelled"]

    empty = backend.compute(make_batch([]))
    assert empty["values"].shape == (0, 12) and empty["row_offsets"].tolist() == [0]
    backend.close()


def test_local_settings_are_checked_at_compute(cuda, make_batch, RecordingControl):
    backend = cuda.CudaBackend("SphericalExpansion", {"species": [1], "cutoff": -1.0})
    control = RecordingControl()
    with pytest.raises(ValueError, match="^invalid local descriptor descriptor parameters$"):
        backend.compute(make_batch([DIMER]), control)
    assert control.calls == [("reset", 1), "cancelled"]


def python_error_of(call):
    try:
        call()
    except ValueError as error:
        return str(error)
    raise AssertionError("no ValueError")


def without_labels(folder):
    settings = FAMILIES["DPA4C"][1](folder)
    settings["_cuda_payload"]["labels"] = None
    return settings


def with_execution(name):
    return name, lambda folder: {**FAMILIES[name][1](folder), "execution": "cuda"}


@pytest.mark.parametrize("name, settings_of, message", [
    *(with_execution(name) + (python_error_of(lambda: dict("cuda")),)
      for name in ("NeighborList", "SoapPowerSpectrum", "NEP", "DPA4", "DPA4C")),
    ("DPA4C", without_labels, "DPA4C CUDA model payload has invalid labels"),
], ids=["NeighborList", "SoapPowerSpectrum", "NEP", "DPA4", "DPA4C", "DPA4C-labels"])
def test_what_the_result_reads_fails_before_the_device_work(cuda, standin, make_batch, tmp_path, RecordingControl,
                                                            name, settings_of, message):
    """An "execution" that is no mapping, or model labels that are no list,
    fail the call before it has launched anything or marked any structure."""
    series, _ = FAMILIES[name]
    backend = cuda.CudaBackend(name, settings_of(tmp_path))
    control = RecordingControl()
    standin.reset_counters()
    standin.set_counting(True)
    try:
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            backend.compute(make_batch(series[0]), control)
    finally:
        standin.set_counting(False)
    assert control.calls == [("reset", 1), "cancelled"]
    assert standin.counters()["launches"] == 0
    backend.close()


class Settings(dict):
    pass


class Items(list):
    pass


def test_the_settings_snapshot_copies_every_container_and_keeps_the_leaves():
    array, leaves, items = np.zeros(3), (1, "two"), Items([1])
    shared, looped = [1.0], {}
    looped["self"] = looped
    labels, model_labels, threads = ["a", "b"], ["c"], [4]
    config = {"nested": [1, Settings(b=(2, [3]))], "array": array, "leaves": leaves, "items": items,
              "x": shared, "y": shared, "looped": looped, "_cuda_labels": labels,
              "_cuda_payload": {"labels": model_labels, "weights": [0.5]}, "execution": {"num_threads": threads}}
    snapshot = probe.settings_snapshot(config)
    assert {**snapshot, "looped": None} == {**config, "looped": None}
    copies = [(snapshot, config), (snapshot["nested"], config["nested"]), (snapshot["looped"], looped),
              (snapshot["nested"][1]["b"], config["nested"][1]["b"]),  # a tuple holding a list
              (snapshot["_cuda_payload"], config["_cuda_payload"]),
              (snapshot["_cuda_payload"]["weights"], config["_cuda_payload"]["weights"]),
              (snapshot["execution"], config["execution"])]
    assert all(copy is not original for copy, original in copies)
    assert type(snapshot["nested"][1]) is dict
    # Leaves, a tuple of leaves, other sequence types and what the result passes on are the caller's own.
    kept = [(snapshot["array"], array), (snapshot["leaves"], leaves), (snapshot["items"], items),
            (snapshot["_cuda_labels"], labels), (snapshot["_cuda_payload"]["labels"], model_labels),
            (snapshot["execution"]["num_threads"], threads)]
    assert all(copy is original for copy, original in kept)
    # A container met twice, or within itself, has one copy.
    assert snapshot["x"] is snapshot["y"] and snapshot["looped"]["self"] is snapshot["looped"]


def test_a_configuration_nested_too_deeply_is_a_recursion_error(cuda, make_batch):
    nested = []
    for _ in range(200_000):
        nested = [nested]
    backend = cuda.CudaBackend("NeighborList", {"deep": nested})
    with pytest.raises(RecursionError):
        backend.compute(make_batch([DIMER]))
    backend.close()
