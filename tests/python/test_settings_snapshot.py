"""The copy of the settings a compute call takes: each reader judges the
copy as it judges the caller's value, and nothing the caller changes
afterwards reaches it."""
import array
import collections
import re
import types

import numpy as np
import pytest

import _vq_core_probe as probe
from conftest import compute_once
from structures import PERIODIC, WATER
from test_compute import Keyed, Rows, object_rows


def outcome(call):
    """A reader's result, or the type and text of what it raised."""
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - the error itself is the outcome
        return type(error), str(error)


READERS = {
    "string": lambda params: probe.param_string(params, "k", "gto"),
    "species": lambda params: probe.param_species({"species": params["k"]}),
    "floats": lambda params: probe.param_float_array(params, "k"),
    "per species": lambda params: probe.per_species_values(params, "k", 0.5, 2),
    "object": lambda params: probe.param_object(params, "k"),
    "double": lambda params: probe.param_double(params, "k", 1.0),
    "int": lambda params: probe.param_int(params, "k", 1),
}


def record():
    return np.zeros(1, dtype=[("x", "f8")])[0]


VALUES = {
    "bytearray text": bytearray(b"gto"),
    "bytearray numbers": bytearray([1, 8]),
    "memoryview": memoryview(np.array([1, 8], dtype=np.int32)),
    "memoryview of a slice": memoryview(np.arange(6, dtype=np.float64))[::2],
    "2-d memoryview": memoryview(np.arange(4, dtype=np.int16).reshape(2, 2)),
    "0-d memoryview": memoryview(np.array(3, dtype=np.int64)),
    "bytes memoryview": memoryview(b"\x01\x08"),
    "sequence": Rows([1, 8]),
    "sequence of text": Rows(["a", "b"]),
    "deque": collections.deque([0.5, 2.0]),
    "array.array": array.array("f", [0.25, 3.0]),
    "range": range(1, 3),
    "keys()": Keyed({"mode": "mu2"}),
    "object array of numbers": np.array([1, 8], dtype=object),
    "object array of lists": object_rows([[1.0], [2.0]]),
    "numpy scalars": [np.int64(1), np.float32(8.0), np.uint8(3)],
    "numpy integer": np.int32(8),
    "numpy float": np.float32(0.5),
    "record": record(),
    "released memoryview": memoryview(b"12"),
}
VALUES["released memoryview"].release()


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("case", VALUES)
def test_each_reader_judges_the_copy_as_the_callers_value(reader, case):
    """The same result, or the same error in the same words, from the
    snapshot as from the value as it was passed. Only a container of
    another class, held as a list or a mapping view, is named as such."""
    params = {"k": VALUES[case]}
    read = READERS[reader]
    expected = outcome(lambda: read(params))
    snapshot = probe.settings_snapshot(params)
    if isinstance(expected, tuple) and isinstance(expected[0], type):
        expected = expected[0], expected[1].replace(str(type(params["k"])), str(type(snapshot["k"])))
    assert outcome(lambda: read(snapshot)) == expected


def test_copies_are_the_snapshots_own():
    numbers = np.array([1, 8], dtype=np.int32)
    rows, entries, text = [[0.5, 0.0], [2.0, 1.2]], {"sigma": [0.2]}, bytearray(b"gto")
    held = object_rows(rows)
    held_again = np.empty(1, dtype=object)
    held_again[0] = held_again
    records = np.zeros(1, dtype=[("x", "f8")])
    config = {"view": memoryview(numbers), "sequence": Rows(rows[0]), "keyed": Keyed(entries), "rows": held,
              "text": text, "record": records[0], "again": held_again}
    snapshot = probe.settings_snapshot(config)
    assert snapshot["view"].tolist() == [1, 8] and snapshot["view"].format == "i" and not snapshot["view"].readonly
    assert type(snapshot["keyed"]) is types.MappingProxyType and type(snapshot["text"]) is bytearray
    numbers[0], rows[0][0], rows[1][0], text[0:1] = 6, 9.0, 9.5, b"x"
    entries["sigma"].append(0.3)
    entries["n"] = 4
    records["x"] = 7.0
    assert snapshot["view"].tolist() == [1, 8] and snapshot["sequence"] == [0.5, 0.0]
    assert dict(snapshot["keyed"]) == {"sigma": [0.2]} and snapshot["text"] == b"gto"
    assert [list(row) for row in snapshot["rows"]] == [[0.5, 0.0], [2.0, 1.2]]
    assert snapshot["record"]["x"] == 0.0
    assert snapshot["again"][0] is snapshot["again"] and snapshot["again"] is not held_again


def keys_that_fail():
    class Failing(Keyed):
        def keys(self):
            raise KeyError("gone")

    return Failing({})


@pytest.mark.parametrize("value, message", [
    (memoryview(np.arange(3, dtype=">i4")), "a memoryview of format '>i' and shape (3,) cannot be copied"),
    (memoryview(np.zeros((0, 3))), "a memoryview of format 'd' and shape (0, 3) cannot be copied"),
    (np.zeros(2, dtype=[("o", "O")]), "records holding objects cannot be copied"),
    (np.zeros(2, dtype=[("o", "O")])[0], "records holding objects cannot be copied"),
    (keys_that_fail(), "the items of a <class 'test_settings_snapshot.keys_that_fail.<locals>.Failing'> "
                       "cannot be read"),
], ids=["byte order", "empty rows", "records holding objects", "a record holding objects", "failing keys()"])
def test_what_the_snapshot_cannot_copy_is_refused(cuda, make_batch, value, message):
    settings = {"species": [1, 8], "grid": [value]}
    backend = cuda.CudaBackend("AtomicComposition", settings)
    batch = make_batch([WATER])
    with pytest.raises(ValueError, match=f"^{re.escape('unsupported CUDA setting grid: ' + message)}$"):
        backend.compute(batch)
    del settings["grid"]
    assert backend.compute(batch)["values"].shape == (1, 2)
    backend.close()


@pytest.mark.parametrize("name, settings", [
    ("ValleOganov", {"species": [1, 8], "r_cut": 4.0, "n": 20, "function": bytearray(b"distance")}),
    ("CoulombMatrix", {"n_atoms_max": 3, "permutation": bytearray(b"sorted_l2")}),
])
def test_a_bytearray_where_text_is_read_is_refused_through_compute(cuda, make_batch, name, settings):
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class 'bytearray'> to C\+\+ "
                                           r"type 'std::string'$"):
        compute_once(cuda, name, make_batch([WATER]), settings)


@pytest.mark.parametrize("name, settings", [
    ("ValleOganov", {"r_cut": 4.0, "n": 20}),
    ("AtomicComposition", {}),
    ("ACSF", {"r_cut": 3.0, "g2_params": [[0.5, 0.0]]}),
])
def test_a_bytearray_of_species_reads_as_their_list(cuda, make_batch, name, settings):
    batch = make_batch([PERIODIC, WATER])
    expected = compute_once(cuda, name, batch, {**settings, "species": [1, 8]})["values"]
    values = compute_once(cuda, name, batch, {**settings, "species": bytearray([1, 8])})["values"]
    np.testing.assert_array_equal(values, expected)


@pytest.mark.parametrize("scalar", [np.int64, np.float32, np.bool_, np.complex128])
def test_numpy_scalars_are_held_as_leaves(scalar):
    """Immutable, so the copy holds the caller's scalars themselves, in a
    list of its own (their cost per item is a bench's figure, not a test's)."""
    items = list(np.arange(3).astype(scalar))
    copied = probe.settings_snapshot({"k": items})["k"]
    assert copied is not items and type(copied) is list
    assert all(a is b for a, b in zip(copied, items, strict=True))
