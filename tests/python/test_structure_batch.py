"""Reading and validating the batch object of a compute call, through the
backend's compute road ("NeighborList") and through the probe module, which
also shows the view the reader built."""
import array
import types
import weakref

import numpy as np
import pytest

import _vq_core_probe as probe


def valid_arrays():
    """Two structures: a periodic cubic cell with two atoms, then a
    non-periodic structure (all-zero cell) with one atom."""
    return dict(
        numbers=np.array([1, 8, 6], dtype=np.int32),
        positions=np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, 2.0, 0.0]]),
        cells=np.stack([5.0 * np.eye(3), np.zeros((3, 3))]),
        pbc=np.array([[1, 1, 1], [0, 0, 0]], dtype=np.int32),
        offsets=np.array([0, 2, 3], dtype=np.int64),
    )


def batch_of(**arrays):
    return types.SimpleNamespace(**arrays)


def modified(**changes):
    arrays = valid_arrays()
    arrays.update(changes)
    return batch_of(**arrays)


def empty_arrays():
    return dict(
        numbers=np.zeros(0, dtype=np.int32),
        positions=np.zeros((0, 3)),
        cells=np.zeros((0, 3, 3)),
        pbc=np.zeros((0, 3), dtype=np.int32),
        offsets=np.array([0], dtype=np.int64),
    )


def open_structures(counts, **changes):
    """Non-periodic structures with `counts` atoms each, atoms 1.5 apart on x."""
    n = sum(counts)
    arrays = dict(
        numbers=np.ones(n, dtype=np.int32),
        positions=np.array([[1.5 * i, 0.0, 0.0] for i in range(n)]).reshape(-1, 3),
        cells=np.zeros((len(counts), 3, 3)),
        pbc=np.zeros((len(counts), 3), dtype=np.int32),
        offsets=np.concatenate([[0], np.cumsum(counts)]).astype(np.int64),
    )
    arrays.update(changes)
    return batch_of(**arrays)


def nan_at(values, index):
    values = np.array(values, dtype=np.float64)
    values[index] = np.nan
    return values


@pytest.fixture(params=["probe", "backend"])
def read(request, cuda):
    """The reader under test: the probe returns the view, the backend a result."""
    if request.param == "probe":
        yield probe.read_structure_batch
        return
    backend = cuda.CudaBackend("NeighborList", {})
    yield backend.compute
    backend.close()


SHAPES = "invalid StructureBatch array shapes"
LENGTHS = "StructureBatch arrays have inconsistent lengths"

BAD_BATCHES = {
    # Shapes, after all five attributes were converted.
    "offsets of length 0": (dict(offsets=np.zeros(0, dtype=np.int64)), SHAPES),
    "offsets 2-d": (dict(offsets=np.array([[0, 2, 3]])), SHAPES),
    "cells of shape (S, 9)": (dict(cells=np.zeros((2, 9))), SHAPES),
    "positions with 2 columns": (dict(positions=np.zeros((3, 2))), SHAPES),
    "positions flat": (dict(positions=np.zeros(9)), SHAPES),
    "numbers 2-d": (dict(numbers=np.ones((3, 1), dtype=np.int32)), SHAPES),
    "pbc with 2 columns": (dict(pbc=np.zeros((2, 2), dtype=np.int32)), SHAPES),
    "numbers that do not convert": (dict(numbers=["H", "O", "C"]), SHAPES),
    "ragged positions": (dict(positions=[[0.0, 0.0, 0.0], [1.0, 0.0]]), SHAPES),
    "numbers None": (dict(numbers=None), SHAPES),
    "shapes before lengths": (dict(positions=np.zeros((4, 2)), cells=np.zeros((5, 3, 3))), SHAPES),
    # Lengths.
    "4 positions for 3 numbers": (dict(positions=np.zeros((4, 3))), LENGTHS),
    "one cell too many": (dict(cells=np.zeros((3, 3, 3))), LENGTHS),
    "one pbc row too few": (dict(pbc=np.zeros((1, 3), dtype=np.int32)), LENGTHS),
    # Content, in the order of the checks.
    "offsets not starting at 0": (dict(offsets=np.array([1, 2, 3])), "offsets do not describe the flattened arrays"),
    "offsets not ending at n_atoms": (dict(offsets=np.array([0, 2, 2])), "offsets do not describe the flattened arrays"),
    "offset beyond the atoms": (dict(offsets=np.array([0, 4, 3])), "offsets must be monotonic"),
    "pbc flag 2 wins over mixed": (dict(pbc=np.array([[1, 2, 0], [0, 0, 0]])), "pbc must contain only 0 or 1"),
    "pbc flag -1": (dict(pbc=np.array([[1, 1, 1], [0, 0, -1]])), "pbc must contain only 0 or 1"),
    "mixed pbc": (
        dict(pbc=np.array([[1, 1, 0], [0, 0, 0]])),
        "mixed periodicity is not supported; use all-zero or all-one pbc",
    ),
    "NaN in a non-periodic cell": (
        dict(cells=nan_at(valid_arrays()["cells"], (1, 2, 0))),
        "cells must be finite",
    ),
    "inf in a periodic cell": (
        dict(cells=np.stack([np.diag([np.inf, 1.0, 1.0]), np.zeros((3, 3))])),
        "cells must be finite",
    ),
    "periodic cell with determinant 1e-15": (
        dict(cells=np.stack([1e-5 * np.eye(3), np.zeros((3, 3))])),
        "cells must be nonsingular",
    ),
    "periodic all-zero cell": (dict(cells=np.zeros((2, 3, 3))), "cells must be nonsingular"),
    "atomic number 0 wins over its NaN position": (
        dict(numbers=np.array([1, 0, 6]), positions=nan_at(valid_arrays()["positions"], (1, 0))),
        "atomic numbers must be positive",
    ),
    "negative atomic number": (dict(numbers=np.array([1, 8, -6])), "atomic numbers must be positive"),
    "NaN position": (dict(positions=nan_at(valid_arrays()["positions"], (2, 1))), "positions must be finite"),
    "inf position": (
        dict(positions=np.array([[0.0, 0.0, 0.0], [1.0, 0.0, 0.0], [0.0, -np.inf, 0.0]])),
        "positions must be finite",
    ),
    "an earlier atom's NaN wins over a later number 0": (
        dict(numbers=np.array([1, 8, 0]), positions=nan_at(valid_arrays()["positions"], (0, 0))),
        "positions must be finite",
    ),
    "structures are checked before atoms": (
        dict(numbers=np.array([0, 8, 6]), pbc=np.array([[1, 1, 1], [0, 1, 0]])),
        "mixed periodicity is not supported; use all-zero or all-one pbc",
    ),
    "the first structure's fault wins": (
        dict(cells=np.stack([np.full((3, 3), np.nan), np.zeros((3, 3))]), pbc=np.array([[1, 1, 1], [2, 0, 0]])),
        "cells must be finite",
    ),
}


@pytest.mark.parametrize("changes, message", BAD_BATCHES.values(), ids=BAD_BATCHES.keys())
def test_bad_batches(read, changes, message):
    with pytest.raises(ValueError) as error:
        read(modified(**changes))
    assert str(error.value) == message


SPECIAL_BATCHES = {
    "offsets [0] with one atom": (
        dict(empty_arrays(), numbers=np.array([1]), positions=np.zeros((1, 3))),
        "empty structure batch has non-empty atom data",
    ),
    "offsets [5] without atoms": (
        dict(empty_arrays(), offsets=np.array([5])),
        "empty structure batch has non-empty atom data",
    ),
    "decreasing offsets with four atoms": (
        vars(open_structures([1, 1, 2], offsets=np.array([0, 3, 2, 4]))),
        "offsets must be monotonic",
    ),
    "negative offset": (
        vars(open_structures([1, 1, 1], offsets=np.array([0, -1, 2, 3]))),
        "offsets must be monotonic",
    ),
    "monotonic before pbc within a structure": (
        vars(open_structures([1, 1, 2], offsets=np.array([0, 5, 2, 4]), pbc=np.full((3, 3), 7))),
        "offsets must be monotonic",
    ),
    "the cell of a structure without atoms": (
        vars(open_structures([0, 2], cells=np.stack([np.full((3, 3), np.nan), np.zeros((3, 3))]))),
        "cells must be finite",
    ),
}


@pytest.mark.parametrize("arrays, message", SPECIAL_BATCHES.values(), ids=SPECIAL_BATCHES.keys())
def test_bad_batches_of_other_layouts(read, arrays, message):
    with pytest.raises(ValueError) as error:
        read(batch_of(**arrays))
    assert str(error.value) == message


class Batch:
    """A batch whose `positions` attribute raises, and which lacks `offsets`."""

    numbers = ["not", "a", "number"]

    @property
    def positions(self):
        raise KeyError("positions are computed lazily")


def test_attribute_errors_propagate_before_any_shape_check(read):
    batch = Batch()
    with pytest.raises(KeyError, match="computed lazily"):
        read(batch)
    arrays = valid_arrays()
    del arrays["offsets"]
    arrays["numbers"] = ["not", "a", "number"]
    with pytest.raises(AttributeError):
        read(batch_of(**arrays))


def test_empty_batch_is_valid(read):
    result = read(batch_of(**empty_arrays()))
    if read is probe.read_structure_batch:
        assert (result["n_structures"], result["n_atoms"]) == (0, 0)
    else:
        assert result["values"].shape == (0, 4)
        assert result["row_offsets"].tolist() == [0]


@pytest.mark.parametrize(
    "changes",
    [
        dict(cells=np.stack([1e-5 * np.eye(3), np.zeros((3, 3))]), pbc=np.zeros((2, 3), dtype=np.int32)),
        dict(cells=np.stack([np.zeros((3, 3)), np.zeros((3, 3))]), pbc=np.zeros((2, 3), dtype=np.int32)),
        dict(cells=np.stack([np.diag([1.0, 1.0, -1.0]), np.zeros((3, 3))])),  # left-handed
    ],
    ids=["tiny non-periodic cell", "zero non-periodic cells", "negative determinant"],
)
def test_cells_that_are_accepted(read, changes):
    read(modified(**changes))


def test_structure_without_atoms_is_valid(read):
    read(open_structures([0, 2]))


def test_forced_casts():
    batch = batch_of(
        numbers=[1.9, 8.2, 6.99],
        positions=np.array([[0, 0, 0], [1, 0, 0], [0, 2, 0]], dtype=np.float32),
        cells=[[[5, 0, 0], [0, 5, 0], [0, 0, 5]], [[0] * 3] * 3],
        pbc=np.array([[True, True, True], [False, False, False]]),
        offsets=np.array([0, 2, 3], dtype=np.int32),
    )
    view = probe.read_structure_batch(batch)
    assert view["numbers"].tolist() == [1, 8, 6]
    assert view["pbc"].tolist() == [1, 1, 1, 0, 0, 0]
    assert view["positions"].tolist() == [0, 0, 0, 1, 0, 0, 0, 2, 0]
    assert view["cells"].tolist() == (5.0 * np.eye(3)).ravel().tolist() + [0.0] * 9
    assert view["offsets_object"].dtype == np.int64
    assert view["offsets_object"].tolist() == [0, 2, 3]


def test_non_contiguous_input_is_read_in_logical_order():
    arrays = valid_arrays()
    wide = np.zeros((3, 6))
    wide[:, ::2] = arrays["positions"]
    cells = np.asfortranarray(np.stack([np.diag([5.0, 6.0, 7.0]) + np.triu(np.ones((3, 3)), 1), np.zeros((3, 3))]))
    batch = batch_of(**dict(arrays, positions=wide[:, ::2], cells=cells, offsets=np.array([0, 0, 2, 0, 3])[::2]))
    view = probe.read_structure_batch(batch)
    assert view["positions"].tolist() == arrays["positions"].ravel().tolist()
    assert view["cells"].tolist() == cells.ravel(order="C").tolist()
    assert view["offsets"].tolist() == [0, 2, 3]


def data_address(values):
    return values.__array_interface__["data"][0]


def test_view_never_points_at_the_callers_data():
    arrays = valid_arrays()
    view = probe.read_structure_batch(batch_of(**arrays))
    for name, values in arrays.items():
        assert view["pointers"][name] != data_address(values), name
    # "row_offsets" stays the caller's own offsets object.
    assert view["offsets_object"] is arrays["offsets"]


class Tagged(np.ndarray):
    pass


def test_view_never_points_at_a_buffer_numpy_wraps():
    numbers = array.array("i", [1, 8, 6])  # int32 buffer, wrapped by NumPy without a copy
    subclass = valid_arrays()["positions"].view(Tagged)  # converted to a base-class view of the same data
    view = probe.read_structure_batch(modified(numbers=numbers, positions=subclass))
    assert view["pointers"]["numbers"] != numbers.buffer_info()[0]
    assert view["pointers"]["positions"] != data_address(subclass)
    assert view["numbers"].tolist() == [1, 8, 6]


def test_caller_changes_after_the_read_do_not_reach_the_device(cuda):
    """reset() runs after the batch was read and validated, before the upload:
    what it writes into the caller's arrays must not be what is computed."""
    batch = open_structures([2])

    class Vandal:
        def reset(self, structures):
            batch.positions[1] = [50.0, 0.0, 0.0]
            batch.numbers[:] = 0
            batch.pbc[:] = 5

        def cancelled(self):
            return False

        def mark_completed(self):
            pass

    backend = cuda.CudaBackend("NeighborList", {})
    try:
        result = backend.compute(batch, Vandal())
    finally:
        backend.close()
    assert result["values"][:, 3].tolist() == [1.5, 1.5]
    assert result["pair_records"][:, :2].tolist() == [[0.0, 1.0], [1.0, 0.0]]


FIELDS = ("numbers", "positions", "cells", "pbc", "offsets")


class WeaklyHeldBatch:
    """Hands out a fresh array for every attribute, each owning its data and
    referenced only by the reader, and keeps weak references to them."""

    def __init__(self, arrays):
        self._arrays = arrays
        self.handed = {}

    def __getattr__(self, name):
        if name not in FIELDS:
            raise AttributeError(name)
        fresh = np.array(self._arrays[name])
        self.handed[name] = weakref.ref(fresh)
        return fresh


def changing(name, change):
    """Changes the array handed out as `name` while anyone still holds it."""

    def apply(handed):
        array = handed[name]()
        if array is not None:
            change(array)

    apply.__name__ = f"change_{name}"
    return apply


def _offsets_past_the_atoms(offsets):
    offsets[-1] += 100000


def _elements_beyond_every_table(numbers):
    numbers[:] = 250


def _a_position_not_finite(positions):
    positions[1] = np.nan


CHANGES = [
    changing("offsets", _offsets_past_the_atoms),
    changing("numbers", _elements_beyond_every_table),
    changing("positions", _a_position_not_finite),
]


class Corrupting:
    """A control that changes the arrays it can still reach after validation:
    at reset, or at the first cancelled() call."""

    def __init__(self, batch, change, at):
        self.batch, self.change, self.at = batch, change, at

    def reset(self, structures):
        if self.at == "reset":
            self.change(self.batch.handed)

    def cancelled(self):
        if self.at == "cancelled":
            self.change(self.batch.handed)
            self.at = None
        return False

    def mark_completed(self):
        pass


def weakly_held_settings(tmp_path):
    from nep_model_writer import write_nep_model

    model = tmp_path / "nep_h_o.txt"
    write_nep_model(model, ["H", "O"], (3.0, 3.0), n_max=(3, 3), basis_size=(4, 4), l_max=2)
    return {
        "NEP": {"model_path": str(model)},
        "NeighborList": {"cutoff": 3.0},
        "ACSF": {"species": [1, 8], "r_cut": 3.0, "g2_params": [[1.0, 0.5]]},
        "MBTR": {
            "species": [1, 8],
            "geometry": {"function": "distance"},
            "grid": {"min": 0.0, "max": 4.0, "n": 20, "sigma": 0.2},
            "weighting": {"function": "exp", "scale": 1.0, "threshold": 1e-3},
        },
        "CoulombMatrix": {"n_atoms_max": 3, "permutation": "none"},
        "SoapPowerSpectrum": {"species": [1, 8], "cutoff": 3.0},
    }


@pytest.mark.parametrize("change", CHANGES, ids=lambda change: change.__name__)
@pytest.mark.parametrize("at", ["reset", "cancelled"])
def test_arrays_reached_through_weak_references_are_copied(cuda, make_batch, tmp_path, change, at):
    """H, O, H in a 4 A cube: a NEP cutoff of 3 A replicates it. Whatever the
    control writes through its weak references, every name computes the
    batch it was given."""
    structure = ((1, 8, 1), [[0.1, 0.2, 0.3], [1.0, 0.9, 0.6], [2.1, 3.4, 3.9]], np.eye(3) * 4.0, True)
    arrays = {name: getattr(make_batch([structure]), name) for name in FIELDS}
    for name, settings in weakly_held_settings(tmp_path).items():
        backend = cuda.CudaBackend(name, settings)
        try:
            expected = backend.compute(batch_of(**arrays))
            batch = WeaklyHeldBatch(arrays)
            result = backend.compute(batch, Corrupting(batch, change, at))
        finally:
            backend.close()
        # The reader's copies are gone with the call; only the offsets object
        # may live on, as the "row_offsets" of atom-level results.
        assert all(batch.handed[field]() is None for field in FIELDS[:4]), name
        for key, value in expected.items():
            if key == "row_offsets" and result[key] is batch.handed["offsets"]():
                continue  # the caller's own array, showing what the control wrote into it
            if isinstance(value, np.ndarray):
                np.testing.assert_array_equal(result[key], value, err_msg=f"{name} {key}")
