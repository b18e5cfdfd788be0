"""The configuration readers shared by every descriptor family, through the
probe module. A refused Python type is the binding layer's conversion error
(RuntimeError); the system's own messages are ValueErrors."""
import types
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest

import _vq_core_probe as probe

CONVERSION = RuntimeError
ABSENT = object()


def params_with(value, key="n_max"):
    return {} if value is ABSENT else {key: value}


def check(call, expected):
    """Compare a reader's result, or the exception type (and message) it raises."""
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            call()
    elif isinstance(expected, tuple) and isinstance(expected[0], type):
        error, message = expected
        with pytest.raises(error) as raised:
            call()
        assert str(raised.value) == message
    else:
        result = call()
        assert result == expected
        assert type(result) is type(expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (ABSENT, 8),
        (None, 8),
        (5, 5),
        (True, 1),
        (np.int64(8), 8),
        (np.uint8(200), 200),
        (np.array(3), 3),  # a 0-d integer array has an integer index
        (2**31 - 1, 2**31 - 1),
        (-(2**31), -(2**31)),
        (8.0, CONVERSION),
        (np.float64(8.0), CONVERSION),
        (np.float32(8.0), CONVERSION),  # pybind11 alone would truncate these three
        (Decimal("8"), CONVERSION),
        (np.bool_(True), CONVERSION),
        ("8", CONVERSION),
        (2**31, CONVERSION),
        (-(2**31) - 1, CONVERSION),
        ([8], CONVERSION),
        (np.array([8]), CONVERSION),
    ],
)
def test_param_int(value, expected):
    check(lambda: probe.param_int(params_with(value), "n_max", 8), expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (ABSENT, 6.0),
        (None, 6.0),
        (6, 6.0),
        (True, 1.0),
        (2.5, 2.5),
        (np.float32(0.5), 0.5),
        (np.int64(-3), -3.0),
        (np.array(2.5), 2.5),
        (Decimal("0.25"), 0.25),
        (Fraction(3, 4), 0.75),
        ("1.0", CONVERSION),
        (b"1.0", CONVERSION),
        ([1.0], CONVERSION),
        (np.array([1.0]), CONVERSION),
        (1 + 2j, CONVERSION),
        (10**400, CONVERSION),  # no silent infinity
    ],
)
def test_param_double(value, expected):
    check(lambda: probe.param_double(params_with(value, "cutoff"), "cutoff", 6.0), expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (ABSENT, b"gto"),
        (None, b"gto"),
        ("polynomial", b"polynomial"),
        (b"raw\xff", b"raw\xff"),
        ("\u00e9", "\u00e9".encode()),
        (bytearray(b"gto"), CONVERSION),
        (5, CONVERSION),
        (["gto"], CONVERSION),
    ],
)
def test_param_string(value, expected):
    check(lambda: probe.param_string(params_with(value, "rbf"), "rbf", "gto"), expected)


class Truthy:
    def __bool__(self):
        return False


@pytest.mark.parametrize(
    "value, expected",
    [
        (ABSENT, True),
        (None, True),
        (False, False),
        (0, False),
        (2, True),
        (0.0, False),
        (np.bool_(False), False),
        (np.float64(0.5), True),
        (Truthy(), False),
        ("yes", CONVERSION),
        ("", CONVERSION),
        ([], CONVERSION),
        ({}, CONVERSION),
    ],
)
def test_param_bool(value, expected):
    check(lambda: probe.param_bool(params_with(value, "average"), "average", True), expected)


class Settings(dict):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (ABSENT, {}),
        (None, {}),
        ([("mode", "mu2")], {"mode": "mu2"}),
        (types.MappingProxyType({"mode": "off"}), {"mode": "off"}),
        (3.5, (ValueError, "compression must be an object")),
        ("abc", (ValueError, "compression must be an object")),
        ([1, 2], (ValueError, "compression must be an object")),
    ],
)
def test_param_object(value, expected):
    check(lambda: probe.param_object(params_with(value, "compression"), "compression"), expected)


@pytest.mark.parametrize("given", [{"mode": "mu2"}, Settings(mode="mu2")])
def test_param_object_returns_a_dict_itself(given):
    assert probe.param_object({"compression": given}, "compression") is given


def test_param_object_default_is_a_new_dict_each_time():
    first = probe.param_object({}, "compression")
    first["changed"] = True
    assert probe.param_object({}, "compression") == {}


@pytest.mark.parametrize(
    "value, expected",
    [
        (ABSENT, []),
        (None, []),
        ([8, 1, 8], [8, 1, 8]),
        ((1, 6), [1, 6]),
        (np.array([6, 1], dtype=np.int64), [6, 1]),
        ([True, np.int32(7)], [1, 7]),
        ([], []),
        ("HO", CONVERSION),
        (b"\x01\x08", CONVERSION),
        ({1, 6}, CONVERSION),  # unordered
        (iter([1, 6]), CONVERSION),
        (6, CONVERSION),
        (np.array(6), CONVERSION),
        ([1.0], CONVERSION),
        (np.array([1.0, 6.0]), CONVERSION),
        ([2**31], CONVERSION),
        ([[1]], CONVERSION),
    ],
)
def test_param_species(value, expected):
    check(lambda: probe.param_species(params_with(value, "species")), expected)


NUMERIC = "weights must be a numeric array"
NUMBERS = "weights must be an array of numbers"


@pytest.mark.parametrize(
    "value, expected",
    [
        (ABSENT, []),
        (None, []),
        (np.arange(6).reshape(2, 3), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        (np.asfortranarray(np.arange(6.0).reshape(2, 3)), [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]),
        (np.arange(10.0)[::3], [0.0, 3.0, 6.0, 9.0]),
        (np.array([True, False]), [1.0, 0.0]),
        (np.array([0.5], dtype=np.float32), [0.5]),
        (np.zeros((0, 4)), []),
        (np.array([1, 2.5], dtype=object), [1.0, 2.5]),
        ([1, 2.5, np.float32(0.25), True], [1.0, 2.5, 0.25, 1.0]),
        ((0.5,), [0.5]),
        ([], []),
        (np.array(["a", "b"]), (ValueError, NUMERIC)),
        (np.array([1.0, "x"], dtype=object), (ValueError, NUMERIC)),
        ([[1.0, 2.0]], (ValueError, NUMBERS)),
        ([1.0, "2"], (ValueError, NUMBERS)),
        ([1.0, None], (ValueError, NUMBERS)),
        ("abc", (ValueError, NUMBERS)),
        (b"abc", (ValueError, NUMBERS)),
        (3.0, (ValueError, NUMBERS)),
        (np.float64(3.0), (ValueError, NUMBERS)),
        ({1.0: 2.0}, (ValueError, NUMBERS)),
    ],
)
def test_param_float_array(value, expected):
    check(lambda: probe.param_float_array(params_with(value, "weights"), "weights"), expected)


PER_SPECIES = "atom_sigma_r must have one value per species"
NUMBER_OR_ARRAY = "atom_sigma_r must be a number or numeric array"


@pytest.mark.parametrize(
    "value, expected",
    [
        (ABSENT, [0.5, 0.5, 0.5]),
        (None, [0.5, 0.5, 0.5]),
        (0.7, [0.7, 0.7, 0.7]),
        (2, [2.0, 2.0, 2.0]),
        (np.float32(0.25), [0.25, 0.25, 0.25]),
        (np.array(0.25), [0.25, 0.25, 0.25]),
        ([1, 2, 3], [1.0, 2.0, 3.0]),
        ((1.5, 2.5, 3.5), [1.5, 2.5, 3.5]),
        (np.array([3.0, 2.0, 1.0]), [3.0, 2.0, 1.0]),
        ([1, 2], (ValueError, PER_SPECIES)),
        ([1, 2, 3, 4], (ValueError, PER_SPECIES)),
        ([], (ValueError, PER_SPECIES)),
        ("abc", (ValueError, NUMBER_OR_ARRAY)),
        (b"abc", (ValueError, NUMBER_OR_ARRAY)),
        ([1, "a", 3], (ValueError, NUMBER_OR_ARRAY)),
        ([1, [2], 3], (ValueError, NUMBER_OR_ARRAY)),
        ({"H": 1.0}, (ValueError, NUMBER_OR_ARRAY)),
    ],
)
def test_per_species_values(value, expected):
    check(lambda: probe.per_species_values(params_with(value, "atom_sigma_r"), "atom_sigma_r", 0.5, 3), expected)


@pytest.mark.parametrize(
    "value, fallback, expected",
    [
        (ABSENT, 7, 7),
        (None, 7, 7),
        (0, 7, 7),
        (-5, 7, 7),
        (12, 7, 12),
        (12, 0, 12),
        (np.int64(12), 0, 12),
        (2**40, 0, 2**40),
        (12.0, 7, CONVERSION),
        ("12", 7, CONVERSION),
    ],
)
def test_expected_feature_count(value, fallback, expected):
    check(lambda: probe.expected_feature_count(params_with(value, "_cuda_feature_count"), fallback), expected)


@pytest.mark.parametrize(
    "mapping, species, expected",
    [
        ({8: 2.0, "1": 3.0, "O": 9.0}, [8, 1, 200], [2.0, 3.0, -1.0]),
        ({"H": 0.5}, [1, 6], [0.5, -1.0]),
        (None, [1, 6], [-1.0, -1.0]),
        ({}, [], []),
        ({"8": 4.0, "O": 5.0}, [8], [4.0]),  # the decimal text wins over the symbol
        ({"Og": 1.0, "H": 2}, [118, 1, 1], [1.0, 2.0, 2.0]),
        ({"-1": 4.0, 0: 3.0}, [-1, 0, 119], [4.0, 3.0, -1.0]),
        ([(6, 1.25)], [6], [1.25]),
        (types.MappingProxyType({6: np.float32(0.5)}), [6], [0.5]),
        ({1: None}, [1], CONVERSION),
        ({"H": "heavy"}, [1], CONVERSION),
        ({"C": "unused"}, [1], [-1.0]),
        (5, [1], TypeError),  # the dict constructor's own error
        ([1, 2], [1], TypeError),
    ],
)
def test_mapped_species_values(mapping, species, expected):
    check(lambda: probe.mapped_species_values(mapping, species, -1.0), expected)


def test_element_symbols():
    symbols = probe.element_symbols()
    assert len(symbols) == 118 == len(set(symbols))
    assert all(symbol == symbol.capitalize() for symbol in symbols)
    # Landmarks across the table: noble gases, the ends of the f-blocks and the
    # recently named elements; any omission or shift moves them.
    landmarks = {1: "H", 2: "He", 3: "Li", 6: "C", 10: "Ne", 18: "Ar", 26: "Fe", 36: "Kr", 54: "Xe",
                 57: "La", 71: "Lu", 74: "W", 79: "Au", 86: "Rn", 89: "Ac", 92: "U", 103: "Lr",
                 104: "Rf", 110: "Ds", 113: "Nh", 114: "Fl", 115: "Mc", 116: "Lv", 117: "Ts", 118: "Og"}
    assert {z: symbols[z - 1] for z in landmarks} == landmarks

