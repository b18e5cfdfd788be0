"""The compute road: control protocol, cancellation, the backend lock."""
import collections.abc
import re
import threading
import time
import types

import numpy as np
import pytest

import _vq_core_probe as probe
from conftest import compute_once
from structures import DIMER, LONE_OXYGEN, PERIODIC, WATER
from test_memory_pressure import FAMILIES, backend_that_ran_twice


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


class Pair(tuple):
    pass


class Entries(collections.abc.Mapping):
    """A mapping that is no dict, over a dict the test changes."""

    def __init__(self, entries):
        self.entries = entries

    def __getitem__(self, key):
        return self.entries[key]

    def __iter__(self):
        return iter(self.entries)

    def __len__(self):
        return len(self.entries)


def test_the_settings_snapshot_holds_values_not_the_callers_objects():
    array, scalar, shared = np.arange(6, dtype=np.int32).reshape(2, 3), np.array(2.5), [1.0]
    looped = {}
    looped["self"] = looped
    labels, model_labels, threads = ["a", "b"], ["c"], [4]
    config = {"nested": [1, Settings(b=(2, [3]))], "array": array, "scalar": scalar, "items": Items([1, [2]]),
              "pair": Pair((1, [2])), "entries": Entries({"k": [5]}), "queue": collections.deque([1, 2]),
              "text": bytearray(b"gto"), "leaves": (1, "two"), "x": shared, "y": shared, "z": array,
              "looped": looped, "_cuda_labels": labels, "execution": Entries({"num_threads": threads}),
              "_cuda_payload": {"labels": model_labels, "weights": np.ones(2), "type_numbers": [8]}}
    snapshot = probe.settings_snapshot(config)
    plain = {"nested": [1, {"b": (2, [3])}], "items": [1, [2]], "pair": (1, [2]),
             "entries": types.MappingProxyType({"k": [5]}), "queue": [1, 2], "text": bytearray(b"gto"),
             "leaves": (1, "two")}
    assert {key: snapshot[key] for key in plain} == plain
    assert all(type(snapshot[key]) is type(value) for key, value in plain.items())
    for key in ("array", "scalar"):
        copy, original = snapshot[key], config[key]
        assert type(copy) is np.ndarray and copy is not original and not np.shares_memory(copy, original)
        assert copy.dtype == original.dtype and copy.shape == original.shape and (copy == original).all()
    # What the snapshot holds is its own: changing the caller's objects in place changes nothing in it.
    array[0, 0], scalar[...] = 7, 3.5
    config["nested"][1]["b"][1].append(4)
    config["entries"].entries["k"].append(6)
    config["queue"].append(3)
    config["text"][0:1] = b"x"
    assert snapshot["array"][0, 0] == 0 and snapshot["scalar"] == 2.5
    assert {key: snapshot[key] for key in plain} == plain
    # A container met twice, or within itself, has one copy.
    assert snapshot["x"] is snapshot["y"] and snapshot["x"] is not shared and snapshot["z"] is snapshot["array"]
    assert snapshot["looped"]["self"] is snapshot["looped"] and snapshot["looped"] is not looped
    # What the result hands on as it stands stays the caller's.
    assert snapshot["_cuda_labels"] is labels and snapshot["_cuda_payload"]["labels"] is model_labels
    assert type(snapshot["execution"]) is dict and snapshot["execution"]["num_threads"] is threads
    assert snapshot["leaves"] is config["leaves"]
    weights = config["_cuda_payload"]["weights"]
    assert snapshot["_cuda_payload"]["weights"] is not weights
    # The weights of a network went to the device when its backend was made; a call reads its type map again.
    network = probe.settings_snapshot(config, "DPA4")["_cuda_payload"]
    assert network["weights"] is weights and network["labels"] is model_labels
    assert network["type_numbers"] == [8] and network["type_numbers"] is not config["_cuda_payload"]["type_numbers"]


class Rows(collections.abc.Sequence):
    """A sequence that is no list, over a list the test changes."""

    def __init__(self, rows):
        self.rows = rows

    def __getitem__(self, index):
        return self.rows[index]

    def __len__(self):
        return len(self.rows)


class Keyed:
    """What dict() takes as a mapping: keys() and __getitem__, nothing more."""

    def __init__(self, entries):
        self.entries = entries

    def keys(self):
        return self.entries.keys()

    def __getitem__(self, key):
        return self.entries[key]


def object_rows(rows):
    held = np.empty(len(rows), dtype=object)
    held[:] = [list(row) for row in rows]
    return held


def reverse_in_place(array):
    array[:] = array[::-1].copy()


def soap_compression_settings():
    payload = {"radial_basis": {"alphas": [0.5, 1.0, 0.6, 1.1], "betas": [0.7, 0.2, -0.1, 0.9] * 2}}
    compression = Entries({"mode": "off", "species_weighting": {"H": 1.0}})
    return {"species": [1, 8], "n_max": 2, "l_max": 1, "r_cut": 3.0, "sigma": 0.5, "average": "off",
            "compression": compression, "_cuda_payload": payload}


# Settings whose containers the snapshot used to keep as the caller's, and a
# change in place of what they hold.
CHANGED_IN_PLACE = {
    "ValleOganov species array": ("ValleOganov", lambda: {"species": np.array([1, 8]), "r_cut": 4.0, "n": 20},
                                  lambda settings: reverse_in_place(settings["species"])),
    "species list subclass": ("SoapPowerSpectrum", lambda: {"species": Items([1, 8]), "max_radial": 2,
                                                            "max_angular": 1, "cutoff": 3.0},
                              lambda settings: settings["species"].reverse()),
    "0-d cutoff array": ("SphericalExpansionByPair", lambda: {"cutoff": np.array(3.0), "max_radial": 2,
                                                              "max_angular": 1},
                         lambda settings: settings["cutoff"].__setitem__((), 2.0)),
    "SOAP compression mapping": ("SOAP", soap_compression_settings,
                                 lambda settings: settings["compression"].entries["species_weighting"].update(H=3.0)),
    "LMBTR grid mapping": ("LMBTR", lambda: {"species": [1, 8], "grid": Entries({"min": 0.0, "max": 4.0,
                                                                                  "sigma": 0.2, "n": 12})},
                           lambda settings: settings["grid"].entries.update(sigma=0.3)),
    "species memoryview": ("ValleOganov", lambda: {"species": memoryview(np.array([1, 8], dtype=np.int32)),
                                                   "r_cut": 4.0, "n": 20},
                           lambda settings: reverse_in_place(settings["species"].obj)),
    "species sequence": ("ValleOganov", lambda: {"species": Rows([1, 8]), "r_cut": 4.0, "n": 20},
                         lambda settings: settings["species"].rows.reverse()),
    "LMBTR grid with keys()": ("LMBTR", lambda: {"species": [1, 8], "grid": Keyed({"min": 0.0, "max": 4.0,
                                                                                  "sigma": 0.2, "n": 12})},
                               lambda settings: settings["grid"].entries.update(sigma=0.3)),
    "ACSF rows in an object array": ("ACSF", lambda: {"species": [1, 8], "r_cut": 3.0,
                                                      "g2_params": object_rows([[0.5, 0.0], [2.0, 1.2]])},
                                     lambda settings: settings["g2_params"][1].__setitem__(0, 1.5)),
    "execution mapping": ("NeighborList", lambda: {"cutoff": 2.0, "execution": Entries({"num_threads": 2})},
                          lambda settings: settings["execution"].entries.update(num_threads=5)),
}


def values_and_metadata(result):
    return result["values"].tolist(), result["metadata"]


@pytest.mark.parametrize("case", CHANGED_IN_PLACE)
def test_a_change_in_place_while_a_call_runs_is_seen_by_the_next_call(cuda, make_batch, RecordingControl, case):
    """Whatever holds a setting, a change made at the first cancelled() poll
    reaches the next call, not the running one."""
    name, settings_of, change = CHANGED_IN_PLACE[case]
    batch = make_batch([PERIODIC, WATER])
    before = values_and_metadata(compute_once(cuda, name, batch, settings_of()))
    changed = settings_of()
    change(changed)
    after = values_and_metadata(compute_once(cuda, name, batch, changed))
    assert after != before
    settings = settings_of()
    backend = cuda.CudaBackend(name, settings)
    control = RecordingControl(on_cancelled=lambda calls: change(settings) if calls == 1 else None)
    assert values_and_metadata(backend.compute(batch, control)) == before
    assert values_and_metadata(backend.compute(batch)) == after
    backend.close()


def test_a_call_run_again_for_memory_reads_the_values_it_began_with(cuda, standin, make_batch, RecordingControl):
    settings = {"species": np.array([1, 8]), "r_cut": 4.0, "n": 20}
    batch = make_batch([PERIODIC, WATER])
    expected = compute_once(cuda, "ValleOganov", batch, {**settings, "species": settings["species"].copy()})["values"]
    backend, _ = backend_that_ran_twice(cuda, standin, make_batch, "ValleOganov", settings, batch)
    control = RecordingControl(on_cancelled=lambda calls: reverse_in_place(settings["species"]) if calls == 1 else None)
    np.testing.assert_array_equal(backend.compute(batch, control)["values"], expected)
    # Both runs checked for cancellation before their device work, and the backend between them.
    assert control.cancelled_calls == 5
    backend.close()


def test_a_configuration_nested_too_deeply_is_a_recursion_error(cuda, make_batch):
    nested = []
    for _ in range(200_000):
        nested = [nested]
    backend = cuda.CudaBackend("NeighborList", {"deep": nested})
    with pytest.raises(RecursionError):
        backend.compute(make_batch([DIMER]))
    backend.close()


# Settings a family refuses on its own, good settings first: the batch upload
# is all the device work a refused call does.
REFUSED_SETTINGS = {
    "LodeSphericalExpansion": ({"species": [1, 8], "max_radial": 1, "max_angular": 1, "k_cutoff": 2.0},
                               {"density_width": -1.0}, ValueError),
    "EAD": ({"parameters": {"L": 1, "eta": [1.0], "Rs": [0.5]}, "Rc": 3.0},
            {"parameters": {"L": 1, "eta": [-1.0], "Rs": [0.5]}}, ValueError),
    "MBTR": ({"species": [1, 8]}, {"geometry": {"function": "bogus"}}, ValueError),
    "ACSF": ({"species": [1, 8], "r_cut": 3.0, "g2_params": [[1.0, 0.0]]},
             {"g2_params": [[float("nan"), 0.0]]}, ValueError),
    "SoapPowerSpectrum": ({"species": [1, 8], "cutoff": 3.0, "max_radial": 2, "max_angular": 2},
                          {"density_width": 1e-9}, ValueError),
    "SortedDistances": ({"species": [1, 8], "cutoff": 3.0}, {"cutoff": 1e6}, MemoryError),
    "NeighborList": ({"cutoff": 3.0}, {"cutoff": 1e6}, MemoryError),
}


@pytest.mark.parametrize("name", REFUSED_SETTINGS)
def test_a_refused_call_does_no_device_work_but_the_batch_upload(cuda, standin, make_batch, name):
    """No kernel, clear, device algorithm, wait or download: a fresh backend
    allocates and fills its five batch arrays, a warm one given the same batch
    only fills them; and the backend serves the good settings again."""
    good, bad, error = REFUSED_SETTINGS[name]
    batch = make_batch([PERIODIC, PERIODIC])

    def refused_counts(backend):
        standin.reset_counters()
        standin.set_counting(True)
        try:
            with pytest.raises(error):
                backend.compute(batch)
        finally:
            standin.set_counting(False)
        return {key: value for key, value in standin.counters().items() if value and not key.endswith("_bytes")}

    fresh = cuda.CudaBackend(name, {**good, **bad})
    assert refused_counts(fresh) == {"allocations": 5, "host_to_device_copies": 5}
    fresh.close()
    settings = dict(good)
    warm = cuda.CudaBackend(name, settings)
    expected = warm.compute(batch)["values"]
    settings.update(bad)
    assert refused_counts(warm) == {"host_to_device_copies": 5}
    settings.clear()
    settings.update(good)
    np.testing.assert_array_equal(warm.compute(batch)["values"], expected)
    warm.close()
