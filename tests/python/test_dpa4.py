"""The "DPA4" checkpoint payload: its checks, messages and the weight upload."""
import numpy as np
import pytest

MODEL_SIZES = {
    "env_rbf_layer1": 512, "env_rbf_layer2": 1024, "env_g_layer1": 8192, "env_g_layer2": 8192,
    "env_output_projection": 65536, "film_scale_norm": 64, "film_shift_norm": 64, "radial_freqs": 16,
    "radial_layer1": 1024, "radial_norm_scale": 64, "radial_layer2": 16384, "wigner_l2_tensor": 6400,
    "wigner_l3_coefficients": 4116, "grid_to": 7296, "grid_from": 7296, "output_linear1": 294912,
    "output_linear2": 147456, "output_scalar_gate": 73728, "output_grid_left": 147456,
    "output_grid_right": 147456, "output_grid_out": 73728,
}
INDEX_SIZES = {"wigner_l3_exponents": 336, "gie_row_index": 15, "gie_m0_index": 15, "gie_radial_index": 15}
NORM_SIZES = {"scale": 256, "bias": 64, "balance": 16}
BLOCK_SIZES = {
    "pre_focus_weight": 16384, "post_focus_weight": 16384, "radial_mixer_weight": 6400, "radial_channel_basis": 64,
    "attn_qk_scale": 64, "attn_q_weight": 4096, "attn_k_weight": 4096, "attn_output_gate_scale": 64,
    "attn_logit_weight": 64, "attn_z_bias_raw": 1, "attn_gate_weight": 64, "message_scalar_gate": 8192,
    "message_frame_expand": 49152, "message_frame_contract": 49152, "message_residual_scale": 64,
    "ffn_linear1": 294912, "ffn_linear2": 147456, "ffn_scalar_gate": 73728, "ffn_grid_left": 36864,
    "ffn_grid_right": 36864, "ffn_grid_router": 384, "ffn_grid_out": 36864,
}
TYPE_NUMBERS = [1, 8]


def random_block(rng, pre_norm=False):
    block = {key: rng.normal(0.0, 0.05, size).astype(np.float32) for key, size in BLOCK_SIZES.items()}
    block["pre_norm_enabled"] = pre_norm
    for norm in (["pre"] if pre_norm else []) + ["post", "ffn"]:
        for part, size in NORM_SIZES.items():
            block[f"{norm}_norm_{part}"] = rng.normal(1.0, 0.05, size).astype(np.float32)
    block["so2_weight_m0"] = [rng.normal(0.0, 0.05, 65536).astype(np.float32) for _ in range(4)]
    block["so2_weight_m1"] = [rng.normal(0.0, 0.05, 73728).astype(np.float32) for _ in range(4)]
    block["so2_gate_weight"] = [rng.normal(0.0, 0.05, 12288).astype(np.float32) for _ in range(3)]
    return block


def random_model(seed=7, ntypes=len(TYPE_NUMBERS)):
    rng = np.random.default_rng(seed)
    model = {"rcut": 4.0, "ntypes": ntypes, "channels": 64, "n_radial": 16}
    model.update({key: rng.normal(0.0, 0.05, size).astype(np.float32) for key, size in MODEL_SIZES.items()})
    model["type_embedding"] = rng.normal(0.0, 0.5, (ntypes + 1, 64)).astype(np.float32)
    model["env_type_embedding"] = rng.normal(0.0, 0.5, (ntypes + 1, 16)).astype(np.float32)
    model["wigner_l3_exponents"] = rng.integers(0, 7, 336).astype(np.int64)
    model["gie_row_index"] = np.arange(1, 16, dtype=np.int64)
    model["gie_m0_index"] = np.arange(15, dtype=np.int64)
    model["gie_radial_index"] = np.repeat(np.arange(3, dtype=np.int64), [3, 5, 7])
    model["film_scale_strength_log"] = np.array([-1.0], dtype=np.float32)
    model["film_shift_strength_log"] = np.array([-2.0], dtype=np.float32)
    model["blocks"] = [random_block(rng, pre_norm=(index == 1)) for index in range(3)]
    return model


@pytest.fixture(scope="module")
def model():
    return random_model()


def payload_of(model, nested=True, **outer):
    payload = {"feature_count": 64, "type_numbers": np.array(TYPE_NUMBERS, dtype=np.int32)}
    payload.update(outer)
    if nested:
        payload["model"] = model
    else:
        payload.update(model)
    return payload


def refused(cuda, standin, payload, error=ValueError):
    """Constructs with the payload, expecting `error`; nothing may stay allocated."""
    before = standin.bytes_in_use()
    with pytest.raises(error) as raised:
        cuda.CudaBackend("DPA4", {"_cuda_payload": payload})
    assert standin.bytes_in_use() == before
    return str(raised.value)


DROP = object()  # an edit that removes the key


def edited(model, **changes):
    copy = dict(model)
    for key, value in changes.items():
        if value is DROP:
            del copy[key]
        else:
            copy[key] = value
    return copy


def edited_block(model, index, **changes):
    blocks = list(model["blocks"])
    blocks[index] = edited(blocks[index], **changes)
    return edited(model, blocks=blocks)


UNSUPPORTED = "unsupported DPA4 CUDA configuration; expected the default lmax=3, channels=64 network"


@pytest.mark.parametrize(
    "changes, outer, message",
    [
        ({"rcut": DROP}, {}, "DPA4 CUDA payload is missing rcut"),
        ({"n_radial": DROP}, {}, "DPA4 CUDA payload is missing n_radial"),
        ({"rcut": float("inf")}, {}, UNSUPPORTED),
        ({"rcut": 0.0}, {}, UNSUPPORTED),
        ({"rcut": float("nan")}, {}, UNSUPPORTED),
        ({"ntypes": 0}, {}, UNSUPPORTED),
        ({"channels": 32}, {}, UNSUPPORTED),
        ({"n_radial": 8}, {}, UNSUPPORTED),
        ({}, {"feature_count": 32}, UNSUPPORTED),
        ({}, {"type_numbers": None}, "DPA4 payload field type_numbers must be an array"),
        ({"grid_from": None}, {}, "DPA4 payload field grid_from must be an array"),
        ({}, {"type_numbers": 1}, "DPA4 payload field type_numbers must be an array"),
        ({}, {"type_numbers": [1]}, "DPA4 CUDA type_numbers has unexpected size"),
        ({}, {"type_numbers": [1, 1]}, "DPA4 CUDA type_numbers contains an invalid or duplicate atomic number"),
        ({}, {"type_numbers": [0, 1]}, "DPA4 CUDA type_numbers contains an invalid or duplicate atomic number"),
        ({}, {"type_numbers": [1, 119]}, "DPA4 CUDA type_numbers contains an invalid or duplicate atomic number"),
        ({"wigner_l2_tensor": DROP}, {}, "DPA4 CUDA payload is missing wigner_l2_tensor"),
        ({"wigner_l3_exponents": np.zeros(335)}, {}, "DPA4 CUDA payload has unexpected size for wigner_l3_exponents"),
        ({"type_embedding": np.zeros((2, 64))}, {}, "DPA4 CUDA payload has unexpected size for type_embedding"),
        ({"env_type_embedding": np.zeros(16 * 2)}, {}, "DPA4 CUDA payload has unexpected size for env_type_embedding"),
        ({"output_grid_out": np.zeros(10)}, {}, "DPA4 CUDA payload has unexpected size for output_grid_out"),
        ({"radial_freqs": 2.0}, {}, "DPA4 payload field radial_freqs must be an array"),
        ({"grid_to": "text"}, {}, "DPA4 payload field grid_to must be an array"),
        ({"blocks": DROP}, {}, "DPA4 CUDA payload is missing blocks"),
        ({"film_scale_strength_log": np.zeros(2, np.float32)}, {}, "DPA4 CUDA FiLM strength fields are malformed"),
        ({"film_shift_strength_log": np.zeros(0, np.float32)}, {}, "DPA4 CUDA FiLM strength fields are malformed"),
        ({"film_shift_strength_log": DROP}, {}, "DPA4 CUDA payload is missing film_shift_strength_log"),
    ],
)
def test_model_errors(cuda, standin, model, changes, outer, message):
    assert refused(cuda, standin, payload_of(edited(model, **changes), **outer)) == message


def test_feature_count_and_type_numbers_come_from_the_outer_payload(cuda, standin, model):
    # inside "model" they are not looked at
    inner = edited(model, feature_count=32, type_numbers=[1, 1])
    message = refused(cuda, standin, payload_of(edited(inner, rcut=0.0)))
    assert message == UNSUPPORTED
    payload = payload_of(edited(model, film_scale_strength_log=np.zeros(2, np.float32)))
    del payload["type_numbers"]
    payload["model"]["type_numbers"] = TYPE_NUMBERS
    assert refused(cuda, standin, payload) == "DPA4 CUDA payload is missing type_numbers"


def test_a_payload_without_model_is_read_whole(cuda, standin, model):
    flat = payload_of(edited(model, channels=16), nested=False)
    assert refused(cuda, standin, flat) == UNSUPPORTED
    # an outer "rcut" is ignored once a "model" is given
    nested = payload_of(edited(model, rcut=DROP), rcut=4.0)
    assert refused(cuda, standin, nested) == "DPA4 CUDA payload is missing rcut"


@pytest.mark.parametrize(
    "index, changes, message",
    [
        (0, {"pre_norm_enabled": 1}, "DPA4 CUDA payload field pre_norm_enabled must be boolean"),
        (2, {"ffn_norm_enabled": "yes"}, "DPA4 CUDA payload field ffn_norm_enabled must be boolean"),
        (0, {"post_norm_scale": DROP}, "DPA4 CUDA payload is missing post_norm_scale"),
        (1, {"pre_norm_balance": np.zeros(15)}, "DPA4 CUDA payload has unexpected size for pre_norm_balance"),
        (0, {"post_norm_enabled": None, "ffn_norm_bias": DROP}, "DPA4 CUDA payload is missing ffn_norm_bias"),
        (1, {"radial_channel_basis": np.zeros(63)}, "DPA4 CUDA payload has unexpected size for radial_channel_basis"),
        (2, {"attn_z_bias_raw": 0.5}, "DPA4 payload field attn_z_bias_raw must be an array"),
        (2, {"ffn_grid_out": DROP}, "DPA4 CUDA payload is missing ffn_grid_out"),
        (0, {"so2_weight_m1": DROP}, "DPA4 CUDA payload is missing so2_weight_m1"),
        (0, {"so2_gate_weight": [np.zeros(12288)] * 4}, "DPA4 CUDA SO(2) weight lists have invalid lengths"),
        (1, {"so2_weight_m0": [np.zeros(65536)] * 3}, "DPA4 CUDA SO(2) weight lists have invalid lengths"),
        (1, {"so2_weight_m1": [np.zeros(73728)] * 3 + [np.zeros(65536)]}, "DPA4 CUDA SO(2) weight has unexpected size"),
        (2, {"so2_gate_weight": [np.zeros(12288)] * 2 + [np.zeros(1)]}, "DPA4 CUDA SO(2) gate weight has unexpected size"),
        (2, {"so2_weight_m0": [np.zeros(65536)] * 3 + [7.0]}, "DPA4 payload field so2_weight_m0 must be an array"),
    ],
)
def test_block_errors(cuda, standin, model, index, changes, message):
    assert refused(cuda, standin, payload_of(edited_block(model, index, **changes))) == message


def test_block_count(cuda, standin, model):
    for blocks in (model["blocks"][:2], model["blocks"] + model["blocks"][:1]):
        message = refused(cuda, standin, payload_of(edited(model, blocks=blocks)))
        assert message == "DPA4 CUDA payload requires three blocks"


def test_disabled_norms_need_no_arrays(cuda, standin, model):
    # block 0 has no pre-norm arrays at all; post and ffn disabled drop theirs;
    # the failure comes only after every block has been read
    block = edited(model["blocks"][0], post_norm_enabled=False, ffn_norm_enabled=False,
                   post_norm_scale=DROP, post_norm_bias=DROP, post_norm_balance=DROP,
                   ffn_norm_scale=DROP, ffn_norm_bias=DROP, ffn_norm_balance=DROP)
    assert "pre_norm_scale" not in block
    changed = edited(model, blocks=[block] + model["blocks"][1:], film_scale_strength_log=np.zeros(3))
    assert refused(cuda, standin, payload_of(changed)) == "DPA4 CUDA FiLM strength fields are malformed"


def test_arrays_take_any_shape_and_are_cast(cuda, standin, model):
    changed = edited(
        model,
        radial_freqs=np.arange(16, dtype=np.float64).reshape(4, 4).tolist(),  # nested list of floats
        grid_to=np.zeros((152, 48), dtype=np.float64)[:, ::1].T,                # not C-contiguous
        gie_row_index=np.arange(1, 16, dtype=np.float32),                      # forced to int64
        film_scale_strength_log=[[0.5]],
        film_shift_strength_log=np.zeros(2),
    )
    assert refused(cuda, standin, payload_of(changed)) == "DPA4 CUDA FiLM strength fields are malformed"


def test_type_number_118_is_accepted(cuda, standin, model):
    changed = edited(model, ntypes=1, type_embedding=np.zeros(128), env_type_embedding=np.zeros(32),
                     film_shift_strength_log=np.zeros(2))
    message = refused(cuda, standin, payload_of(changed, type_numbers=[118]))
    assert message == "DPA4 CUDA FiLM strength fields are malformed"


def test_wrong_python_types_fail_in_conversion(cuda, standin, model):
    for changes in ({"ntypes": 2.5}, {"rcut": "4"}):
        refused(cuda, standin, payload_of(edited(model, **changes)), RuntimeError)
    refused(cuda, standin, {"feature_count": 64, "type_numbers": TYPE_NUMBERS, "model": 5}, (TypeError, ValueError))
    with pytest.raises(TypeError):
        cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(edited(model, blocks=5))})
    with pytest.raises((TypeError, ValueError)):
        cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(edited(model, blocks=[1, 2, 3]))})


def test_a_late_failure_releases_every_uploaded_weight(cuda, standin, model):
    standin.reset_peak_bytes_in_use()
    before = standin.bytes_in_use()
    payload = payload_of(edited(model, film_scale_strength_log=np.zeros(2, np.float32)))
    assert refused(cuda, standin, payload) == "DPA4 CUDA FiLM strength fields are malformed"
    # every weight (about 4.7 million float32 values) was on the device before the failure
    uploaded = standin.peak_bytes_in_use() - before
    assert uploaded >= 4 * (1_000_000 + 3 * 1_200_000)


def upload_count(model):
    """Allocations of a full load: the 27 model slots, then each block's non-empty slots."""
    per_block = [42 - 3 * sum(not block.get(f"{n}_norm_enabled", d) for n, d in
                              (("pre", False), ("post", True), ("ffn", True))) for block in model["blocks"]]
    return 27, per_block


@pytest.mark.parametrize(
    "nth, message",
    [
        (1, "could not upload DPA4 Wigner exponents"),
        (2, "could not upload DPA4 GIE rows"),
        (3, "could not upload DPA4 GIE m0 indices"),
        (4, "could not upload DPA4 GIE radial indices"),
        (5, "could not upload DPA4 model weight"),
        (27, "could not upload DPA4 model weight"),
        (28, "could not upload DPA4 block weight"),
        (27 + 39 + 42 + 39, "could not upload DPA4 block weight"),
    ],
)
def test_upload_failures_are_out_of_memory(cuda, standin, model, nth, message):
    assert upload_count(model) == (27, [39, 42, 39])
    before = standin.bytes_in_use()
    standin.fail_nth_allocation(nth)
    with pytest.raises(cuda.CudaOutOfMemory, match=f"^{message}: out of memory$"):
        cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model)})
    standin.fail_nth_allocation(0)
    assert standin.bytes_in_use() == before


def test_a_valid_payload_is_served_nested_or_flat(cuda, standin, model):
    before = standin.bytes_in_use()
    for nested in (True, False):
        backend = cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model, nested=nested)})
        assert backend.feature_count == 64
        backend.close()
        assert standin.bytes_in_use() == before


@pytest.mark.parametrize("bad", [-1, 7, 2**40])
def test_wigner_exponents_outside_0_to_6_are_refused(cuda, standin, model, bad):
    exponents = model["wigner_l3_exponents"].copy()
    exponents[123] = bad
    message = refused(cuda, standin, payload_of(edited(model, wigner_l3_exponents=exponents)))
    assert message == "DPA4 CUDA payload has invalid Wigner exponents"



# A payload the backend accepts and a batch that its compute refuses before
# any network work. Atoms are mapped by the outer "type_numbers", read again
# at every call: given at construction (`outer`) or put there afterwards
# (`later`).
ATOM = [[0.0, 0.0, 0.0]]
HYDROGEN = [([1], ATOM, None, False)]
ABSENT = "DPA4 batch contains an element absent from the checkpoint type map: "
INVALID = "DPA4 CUDA model payload has invalid type_numbers"
TYPE_MAP_CASES = {
    "carbon": ({}, {}, [([1], ATOM, None, False), ([6], ATOM, None, False)], ABSENT + "6"),
    "first in batch order": ({}, {}, [([7, 1, 6], ATOM * 3, None, False)], ABSENT + "7"),
    "map changed later": ({}, {"type_numbers": [8, 1, 6]}, [([6, 7], ATOM * 2, None, False)], ABSENT + "7"),
    # two elements, as ntypes asks, but not one-dimensional
    "two-dimensional": ({"type_numbers": np.array([TYPE_NUMBERS], np.int32)}, {}, HYDROGEN, INVALID),
    "emptied later": ({}, {"type_numbers": []}, HYDROGEN, INVALID),
    "text later": ({}, {"type_numbers": ["x"]}, HYDROGEN, INVALID),
    "no atoms": ({}, {"type_numbers": [[1], [8]]}, [((), np.zeros((0, 3)), None, False)], INVALID),
}


@pytest.mark.parametrize("case", list(TYPE_MAP_CASES))
def test_batches_the_type_map_cannot_serve(cuda, make_batch, model, case):
    outer, later, structures, message = TYPE_MAP_CASES[case]
    payload = payload_of(model, **outer)
    backend = cuda.CudaBackend("DPA4", {"_cuda_payload": payload})
    payload.update(later)
    for _ in range(2):  # nothing of the first call stays behind
        with pytest.raises(ValueError, match=f"^{message}$"):
            backend.compute(make_batch(structures))
    backend.close()


# ---------------------------------------------------------------- positions beyond the float32 range

# "DPA4" pair vectors are the graph's float64 vectors rounded once to
# float32, so no position's magnitude reaches them: atoms far beyond the
# float32 range (3.4e38), or wrapped across a huge cell, keep finite rows.
WATER_NUMBERS = (8, 1, 1)
WATER_POSITIONS = np.array([[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]])
HUGE_CELL = np.eye(3) * 1e100


def water(shift=0.0, cell=None):
    return WATER_NUMBERS, WATER_POSITIONS + shift, cell, cell is not None


def water_across_the_huge_cell():
    """One atom at x = -0.1 wraps to x = 1e100, its partners stay near 0."""
    positions = WATER_POSITIONS + [0.5, 0.5, 0.5]
    positions[1, 0] = -0.1
    return WATER_NUMBERS, positions, HUGE_CELL, True


BEYOND_FLOAT32 = {
    "molecule at 1e300": [water(shift=1e300)],
    "molecule just past 3.4e38": [water(shift=3.5e38)],
    "wrapped across a 1e100 cell": [water_across_the_huge_cell()],
    "one such structure beside a good one": [water(), water(shift=-1e300)],
}


@pytest.fixture(scope="module")
def backend(model):
    from velloquarin import _cuda
    made = _cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model)})
    yield made
    made.close()


@pytest.mark.parametrize("structures", BEYOND_FLOAT32.values(), ids=BEYOND_FLOAT32.keys())
def test_positions_beyond_the_float32_range_give_the_rows_of_their_geometry(backend, make_batch, structures):
    """Each structure gives the rows of its float64 geometry moved to the
    origin as a molecule (the atoms at 1e300 coincide in float64)."""
    at_origin = [(numbers, np.asarray(positions) - np.asarray(positions)[0], None, False)
                 for numbers, positions, *_ in structures]
    expected = backend.compute(make_batch(at_origin))["values"]
    np.testing.assert_allclose(backend.compute(make_batch(structures))["values"], expected, rtol=0, atol=1e-5)


def test_far_atoms_without_partners_and_huge_cells_are_served(backend, make_batch):
    """Only pairs reach float32: an atom far out with no neighbor, or a huge
    cell whose atoms need no wrapping, keep the rows of the same geometry at
    the origin (translation invariance)."""
    water_rows = backend.compute(make_batch([water()]))["values"]
    lone = ((8,), [[0.0, 0.0, 0.0]], None, False)
    lone_row = backend.compute(make_batch([lone]))["values"]
    far_lone = ((8,), [[1e300, 0.0, 0.0]], None, False)
    rows = backend.compute(make_batch([water(), far_lone]))["values"]
    np.testing.assert_allclose(rows[:3], water_rows, rtol=0, atol=1e-6)
    np.testing.assert_allclose(rows[3:], lone_row, rtol=0, atol=1e-6)
    inside = backend.compute(make_batch([water(shift=1.0, cell=HUGE_CELL)]))["values"]
    np.testing.assert_allclose(inside, water_rows, rtol=0, atol=1e-5)


@pytest.mark.parametrize("structures", BEYOND_FLOAT32.values(), ids=BEYOND_FLOAT32.keys())
def test_dpa4c_with_float64_vectors_serves_them_with_finite_rows(cuda, make_batch, structures):
    from test_dpa4c import make_payload
    backend = cuda.CudaBackend("DPA4C", {"_cuda_payload": make_payload()})
    values = backend.compute(make_batch(structures))["values"]
    backend.close()
    assert values.shape[0] == sum(len(numbers) for numbers, *_ in structures)
    assert np.isfinite(values).all()


def test_the_range_flag_allocation_failing_leaves_the_backend_usable(cuda, standin, make_batch, model):
    """The flag is the last buffer a first call with pairs allocates (its output came before the graph)."""
    before = standin.bytes_in_use()
    probe = cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model)})
    counted = standin.allocation_count()
    expected = probe.compute(make_batch([water()]))["values"]
    allocations = standin.allocation_count() - counted
    probe.close()
    backend = cuda.CudaBackend("DPA4", {"_cuda_payload": payload_of(model)})
    standin.fail_nth_allocation(allocations)
    with pytest.raises(cuda.CudaOutOfMemory, match="^could not allocate DPA4 CUDA position range flag: out of memory$"):
        backend.compute(make_batch([water()]))
    standin.fail_nth_allocation(0)
    np.testing.assert_array_equal(backend.compute(make_batch([water()]))["values"], expected)
    backend.close()
    assert standin.bytes_in_use() == before


# ---------------------------------------------------------------- neighbors per atom

TOO_MANY_NEIGHBORS = "^DPA4 batch has an atom with more than 4096 neighbors within rcut$"
# At the test model's 4 A cutoff. The dense lattice's rows (4,284 long) are
# known only once the graph has counted them (its lattice vouches for 3,611);
# the thin cell's lattice alone gives each atom some 29,000 translates (of
# itself and of the other atom), so it is refused before any device work.
BEYOND_THE_NEIGHBOR_BOUND = {
    "lattice 0.5 A apart": ([1, 8], [[0.0, 0.0, 0.0], [0.25, 0.25, 0.25]], np.eye(3) * 0.5, 20),
    "1e-3 A thick cell": ([1, 8], [[0.0, 0.0, 0.0], [1.5, 1.5, 0.0]], np.diag([3.0, 3.0, 1e-3]), 0),
}


def test_rows_beyond_the_neighbor_bound_are_refused_before_the_network(backend, standin, make_batch):
    # A lone atom: the network without its blocks, quick on the stand-in.
    lone = ((8,), [[0.0, 0.0, 0.0]], None, False)
    expected = backend.compute(make_batch([lone]))["values"]
    for name, (numbers, positions, cell, most_launches) in BEYOND_THE_NEIGHBOR_BOUND.items():
        standin.reset_counters()
        standin.set_counting(True)
        try:
            with pytest.raises(ValueError, match=TOO_MANY_NEIGHBORS):
                backend.compute(make_batch([lone, (numbers, positions, cell, True)]))
        finally:
            standin.set_counting(False)
        # None of the network's 189 launches; the graph's few at most.
        assert standin.counters()["launches"] <= most_launches, name
    np.testing.assert_array_equal(backend.compute(make_batch([lone]))["values"], expected)
