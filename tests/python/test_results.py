"""Result dicts, labels, metadata and the model payload readers, through the
probe module, and the lifetime of the value arrays of real results."""
import gc

import numpy as np
import pytest

import _vq_core_probe as probe
from structures import WATER


def test_to_float64_matrix():
    matrix = probe.to_float64_matrix([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], 2, 3)
    assert matrix.dtype == np.float64 and matrix.flags.c_contiguous
    assert matrix.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    assert probe.to_float64_matrix([], 0, 7).shape == (0, 7)
    assert probe.to_float64_matrix([], 3, 0).shape == (3, 0)


@pytest.mark.parametrize("values, rows, cols", [([1.0, 2.0, 3.0], 2, 2), ([1.0], -1, -1), ([], 2**62, 4)])
def test_to_float64_matrix_refuses_a_mismatched_shape(values, rows, cols):
    with pytest.raises(RuntimeError, match="do not match"):
        probe.to_float64_matrix(values, rows, cols)


@pytest.mark.parametrize("name, settings", [
    ("SoapPowerSpectrum", {"species": [1, 8], "cutoff": 3.0}),
    ("ACSF", {"species": [1, 8], "r_cut": 3.0, "g2_params": [[0.5, 0.0]]}),
])
def test_values_keep_their_storage_once_the_backend_is_gone(cuda, make_batch, name, settings):
    # The array holds the downloaded values themselves, not a copy: they must
    # stay valid and writable after the backend and its buffers are freed.
    backend = cuda.CudaBackend(name, settings)
    values = backend.compute(make_batch([WATER]))["values"]
    expected = values.copy()
    backend.close()
    del backend
    gc.collect()
    other = cuda.CudaBackend(name, settings)
    for shift in (0.1, 0.2, 0.3):
        numbers, positions, cell, periodic = WATER
        other.compute(make_batch([(numbers, np.add(positions, shift), cell, periodic)] * 4))
    np.testing.assert_array_equal(values, expected)
    assert values.dtype == np.float64 and values.flags.c_contiguous and values.flags.writeable
    values[0, 0] += 1.0
    assert values[0, 0] == expected[0, 0] + 1.0


def test_to_int64_array():
    offsets = probe.to_int64_array([0, 3, 2**40])
    assert offsets.dtype == np.int64 and offsets.ndim == 1
    assert offsets.tolist() == [0, 3, 2**40]
    assert probe.to_int64_array([]).shape == (0,)


def test_generic_and_nep_labels():
    assert probe.generic_labels("ACSF", 3) == ["ACSF:0", "ACSF:1", "ACSF:2"]
    assert probe.generic_labels("SOAP", 0) == [] == probe.generic_labels("SOAP", -2)
    assert probe.nep_labels(2) == ["nep:q1", "nep:q2"]
    assert probe.nep_labels(0) == []


def test_repeated_labels_are_lists_of_their_own():
    """Labels of one name are kept between results: a narrower or wider
    width, another name or a caller changing one result's list must not
    show in the next."""
    first = probe.generic_labels("SOAP", 4)
    first.append("changed")
    first[0] = "changed"
    assert probe.generic_labels("SOAP", 4) == [f"SOAP:{i}" for i in range(4)]
    assert probe.generic_labels("SOAP", 2) == ["SOAP:0", "SOAP:1"]
    assert probe.generic_labels("SOAP", 6) == [f"SOAP:{i}" for i in range(6)]
    assert probe.nep_labels(3) == ["nep:q1", "nep:q2", "nep:q3"]
    assert probe.generic_labels("SOAPTurbo", 2) == ["SOAPTurbo:0", "SOAPTurbo:1"]
    assert probe.generic_labels("SOAP", 1) == ["SOAP:0"]


GENERIC = ["MBTR:0", "MBTR:1", "MBTR:2"]


@pytest.mark.parametrize(
    "config, expected",
    [
        ({}, GENERIC),
        ({"_cuda_labels": None}, GENERIC),
        ({"_cuda_labels": ["a", "b"]}, GENERIC),
        ({"_cuda_labels": ["a", "b", "c", "d"]}, GENERIC),
        ({"_cuda_labels": ("a", "b", "c")}, ["a", "b", "c"]),
        ({"_cuda_labels": (f"x{i}" for i in range(3))}, ["x0", "x1", "x2"]),
        ({"_cuda_labels": "abc"}, ["a", "b", "c"]),
        ({"_cuda_labels": [1, None, "z"]}, [1, None, "z"]),  # items are not checked
    ],
)
def test_descriptor_labels(config, expected):
    assert probe.descriptor_labels(config, "MBTR", 3) == expected


def test_descriptor_labels_list_is_passed_on_itself():
    labels = ["a", "b"]
    assert probe.descriptor_labels({"_cuda_labels": labels}, "SOAP", 2) is labels


def test_descriptor_labels_conversion_error_propagates():
    with pytest.raises(TypeError):
        probe.descriptor_labels({"_cuda_labels": 5}, "SOAP", 2)


def metadata(threads, name="SOAP"):
    return {"descriptor": name, "backend": "velloquarin-cuda", "execution": {"device": "cuda", "num_threads": threads}}


@pytest.mark.parametrize(
    "config, threads",
    [
        ({"execution": {"num_threads": 8}}, 8),
        ({"execution": None}, None),
        ({}, None),
        ({"execution": {}}, None),
        ({"execution": {"num_threads": None}}, None),
        ({"execution": {"num_threads": "auto"}}, "auto"),  # passed on without conversion
        ({"execution": [("num_threads", 4)]}, 4),
    ],
)
def test_descriptor_metadata(config, threads):
    result = probe.descriptor_metadata(config, "SOAP")
    assert result == metadata(threads)
    assert list(result) == ["descriptor", "backend", "execution"]
    assert list(result["execution"]) == ["device", "num_threads"]


def test_descriptor_metadata_conversion_error_propagates():
    with pytest.raises(TypeError):
        probe.descriptor_metadata({"execution": 5}, "SOAP")


def test_make_descriptor_result_at_atom_level():
    result = probe.make_descriptor_result([1.0, 2.0, 3.0, 4.0], 2, 2, "ACSF", {"_cuda_labels": ["g", "h"]}, False, [0, 2])
    assert list(result) == ["values", "level", "row_offsets", "labels", "metadata"]
    assert result["values"].tolist() == [[1.0, 2.0], [3.0, 4.0]]
    assert result["level"] == "atom"
    assert result["row_offsets"].dtype == np.int64 and result["row_offsets"].tolist() == [0, 2]
    assert result["labels"] == ["g", "h"]
    assert result["metadata"] == metadata(None, "ACSF")


def test_make_descriptor_result_at_structure_level():
    result = probe.make_descriptor_result([1.0, 2.0], 1, 2, "CoulombMatrix", {}, True, [0, 5])
    assert list(result) == ["values", "level", "labels", "metadata"]
    assert result["level"] == "structure"
    assert result["labels"] == ["CoulombMatrix:0", "CoulombMatrix:1"]


def test_make_descriptor_result_without_atoms():
    result = probe.make_descriptor_result([], 0, 5, "SOAP", {}, False, [0, 0, 0])
    assert result["values"].shape == (0, 5)
    assert result["row_offsets"].tolist() == [0, 0, 0]


TOO_LARGE = "^requested CUDA output buffer is too large$"
WIDEST = 2**27  # columns: labels of about 10 GiB and one row of 1 GiB


@pytest.mark.parametrize("rows, cols", [(0, WIDEST), (16, WIDEST), (2**20, 2**20), (2**61 - 1, 1), (5, 0), (0, -3)])
def test_result_width_that_can_be_held(rows, cols):
    assert probe.max_result_columns() == WIDEST
    probe.check_result_width(rows, cols)


@pytest.mark.parametrize("rows, cols", [(0, WIDEST + 1), (0, 2**31 - 1), (0, 2**62), (2**40, 2**22), (2**62, 8)])
def test_result_width_that_cannot_be_held(cuda, rows, cols):
    with pytest.raises(cuda.CudaOutOfMemory, match=TOO_LARGE):
        probe.check_result_width(rows, cols)


# Zero rows: nothing fails earlier, so each builder must refuse the width
# itself rather than build 2^31 labels or overflow the array's strides.
@pytest.mark.parametrize(
    "build",
    [
        lambda cols: probe.to_float64_matrix([], 0, cols),
        lambda cols: probe.generic_labels("ACE", cols),
        lambda cols: probe.nep_labels(cols),
        lambda cols: probe.descriptor_labels({"_cuda_labels": ["a"]}, "ACE", cols),
        lambda cols: probe.make_descriptor_result([], 0, cols, "ACE", {}, False, [0]),
        lambda cols: probe.make_descriptor_result([], 0, cols, "MBTR", {}, True, [0]),
    ],
)
@pytest.mark.parametrize("cols", [WIDEST + 1, 2**31 - 1, 2**62])
def test_builders_refuse_a_width_that_cannot_be_held(cuda, build, cols):
    with pytest.raises(cuda.CudaOutOfMemory, match=TOO_LARGE):
        build(cols)


REQUIRED = " CUDA backend requires the validated private model payload"


@pytest.mark.parametrize(
    "config, message",
    [
        ({}, "DPA4" + REQUIRED),
        ({"_cuda_payload": None}, "DPA4" + REQUIRED),
        ({"_cuda_payload": 5}, "DPA4 CUDA model payload is not a mapping"),
        ({"_cuda_payload": "abc"}, "DPA4 CUDA model payload is not a mapping"),
    ],
)
def test_model_payload_errors(config, message):
    for reader in (probe.model_payload, probe.model_payload_labels):
        args = (config, "DPA4") if reader is probe.model_payload else (config, "DPA4", 3)
        with pytest.raises(ValueError) as error:
            reader(*args)
        assert str(error.value) == message


def test_model_payload_as_a_dict():
    payload = {"feature_count": 3}
    assert probe.model_payload({"_cuda_payload": payload}, "DPA4") is payload
    assert probe.model_payload({"_cuda_payload": [("feature_count", 3)]}, "DPA4C") == payload


@pytest.mark.parametrize(
    "payload, expected",
    [
        ({"feature_count": 64}, 64),
        ({"feature_count": np.int32(8)}, 8),
        ({}, (ValueError, "DPA4C CUDA model payload is missing feature_count")),
        ({"feature_count": 0}, (ValueError, "DPA4C CUDA model payload has an invalid feature count")),
        ({"feature_count": -3}, (ValueError, "DPA4C CUDA model payload has an invalid feature count")),
        ({"feature_count": None}, (RuntimeError, None)),
        ({"feature_count": 64.0}, (RuntimeError, None)),
    ],
)
def test_model_payload_feature_count(payload, expected):
    call = lambda: probe.model_payload_feature_count({"_cuda_payload": payload}, "DPA4C")  # noqa: E731
    if isinstance(expected, tuple):
        error, message = expected
        with pytest.raises(error) as raised:
            call()
        assert message is None or str(raised.value) == message
    else:
        assert call() == expected


def test_model_payload_labels():
    labels = ["d0"]  # shorter than the feature count: passed on as it stands
    assert probe.model_payload_labels({"_cuda_payload": {"labels": labels}}, "DPA4", 3) is labels
    assert probe.model_payload_labels({"_cuda_payload": {"labels": ("a", "b")}}, "DPA4", 3) == ["a", "b"]
    assert probe.model_payload_labels({"_cuda_payload": {}}, "DPA4C", 2) == ["DPA4C:0", "DPA4C:1"]


@pytest.mark.parametrize("labels", [None, 5])
def test_model_payload_invalid_labels(labels):
    with pytest.raises(ValueError) as error:
        probe.model_payload_labels({"_cuda_payload": {"labels": labels}}, "DPA4", 3)
    assert str(error.value) == "DPA4 CUDA model payload has invalid labels"


def test_download_output_without_gil():
    assert probe.download_output(4, 3) == [0.5, 1.5, 2.5]
    assert probe.download_output(0, 0) == []
    with pytest.raises(RuntimeError) as error:
        probe.download_output(2, 3)
    assert str(error.value) == "CUDA output buffer is not large enough"


# The kept generic labels are read while a new list is made for the result,
# and making it can run the collector. Python code that runs there (a
# collector callback, a __del__, or another thread while the callback waits)
# computes a backend of another name and width, whose labels replace the kept
# ones. The collector is made to run at each of the first allocations of the
# wide compute in turn (new lists and dicts only: their free lists are
# emptied), once with the wide labels kept and once without.
LABELS_DURING_COLLECTION = """
import gc, threading, types
import numpy as np
from velloquarin import _cuda

where = {where!r}
WIDTH = 150
wide = _cuda.CudaBackend("CoulombMatrix", {{"n_atoms_max": WIDTH, "permutation": "none"}})
narrow = _cuda.CudaBackend("AtomicComposition", {{"species": [1, 8]}})
water = types.SimpleNamespace(
    numbers=np.array([8, 1, 1], np.int32), positions=np.arange(9.0).reshape(3, 3), cells=np.zeros((1, 3, 3)),
    pbc=np.zeros((1, 3), np.int32), offsets=np.array([0, 3], np.int64))
narrow_labels = []

def compute_narrow():
    narrow_labels.append(narrow.compute(water)["labels"])

if where == "another thread":
    asked, answered = threading.Event(), threading.Event()
    def serve():
        while asked.wait():
            asked.clear()
            if stopping:
                return
            compute_narrow()
            answered.set()
    stopping = False
    server = threading.Thread(target=serve)
    server.start()
    def interfere():
        asked.set()
        answered.wait()
        answered.clear()
else:
    interfere = compute_narrow

armed = False
def callback(phase, info):
    global armed
    if armed and phase == "start" and where != "__del__":
        armed = False
        interfere()

class Cycle:
    def __init__(self):
        self.me = self
    def __del__(self):
        if armed:
            interfere()

gc.callbacks.append(callback)
expected = [f"CoulombMatrix:{{i}}" for i in range(WIDTH * WIDTH)]
labels = lists = dicts = cycle = None
for allocations in range(20):
    for kept in (True, False):
        gc.set_threshold(0)
        labels = lists = dicts = cycle = None
        (wide if kept else narrow).compute(water)
        gc.collect()
        lists = [[] for _ in range(100)]
        dicts = [{{}} for _ in range(100)]
        if where == "__del__":
            cycle = Cycle()
            cycle = None
        armed = True
        gc.set_threshold(gc.get_count()[0] + allocations)
        labels = wide.compute(water)["labels"]
        gc.set_threshold(0)
        armed = False
        assert labels == expected, (allocations, kept)
gc.set_threshold(700)
if where == "another thread":
    stopping = True
    asked.set()
    server.join()
assert len(narrow_labels) >= 2  # the collector did run inside the wide computes
assert all(labels == ["AtomicComposition:0", "AtomicComposition:1"] for labels in narrow_labels)
print("labels intact")
"""


@pytest.mark.parametrize("where", ["collector callback", "__del__", "another thread"])
def test_kept_labels_survive_a_compute_during_collection(run_python, where):
    done = run_python(LABELS_DURING_COLLECTION.format(where=where))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "labels intact"


def test_a_compute_passes_what_it_is_given_for_the_result_on_itself(cuda, make_batch):
    """The settings a call reads are its own copy, but for what the result
    hands on as it stands: the labels and the thread count."""
    labels, threads = ["oxygen", "hydrogen"], [4]
    config = {"species": [8, 1], "_cuda_labels": labels, "execution": {"num_threads": threads}}
    backend = cuda.CudaBackend("AtomicComposition", config)
    result = backend.compute(make_batch([WATER]))
    assert result["labels"] is labels
    assert result["metadata"]["execution"]["num_threads"] is threads
    backend.close()
