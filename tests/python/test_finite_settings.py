"""Finite settings under which float64 cannot hold the values are refused,
naming the setting, before any device work; extreme settings that are kept
give finite values."""
import math

import numpy as np
import pytest

# Two water molecules in 8 A boxes.
WATER_BOXES = [((8, 1, 1), [[0.0, 0.0, 0.0], [0.96, 0.0, 0.0], [-0.24, 0.93, 0.0]], np.eye(3) * 8.0, True),
               ((8, 1, 1), [[1.0, 1.0, 1.0], [1.96, 1.0, 1.0], [0.76, 1.93, 1.0]], np.eye(3) * 8.0, True)]

LOCAL = {"species": [1, 8], "max_radial": 3, "max_angular": 2, "cutoff": 4.0}
PAIR = {"max_radial": 3, "max_angular": 2, "cutoff": 4.0}
SOAP_GTO = {"species": [1, 8], "n_max": 2, "l_max": 3, "r_cut": 3.0, "sigma": 0.4, "average": "off",
            "_cuda_payload": {"radial_basis": {"alphas": [0.6 * (k + 1) + 0.1 * l for l in range(4) for k in range(2)],
                                               "betas": [0.5] * 16}}}
SOAP_POLYNOMIAL = {**SOAP_GTO, "rbf": "polynomial",
                   "_cuda_payload": {"radial_basis": {"radial_grid": [0.5, 1.5, 2.5], "radial_weights": [1.0] * 3,
                                                      "radial_values": [1.0, 0.5, 0.1, 0.2, 0.3, 0.4]}}}
MBTR = {"species": [1, 8], "geometry": {"function": "distance"}, "grid": {"min": 0.0, "max": 5.0, "sigma": 0.2,
        "n": 10}, "weighting": {"function": "smooth_cutoff", "r_cut": 5.0}}
VALLE = {"species": [1, 8], "r_cut": 4.0, "n": 10}
ACSF = {"species": [1, 8], "r_cut": 4.6, "g2_params": [[0.5, 0.0]], "g3_params": [1.0],
        "g4_params": [[0.1, 1.0, 1.0]], "g5_params": [[0.1, 1.0, -1.0]]}

LOCAL_RATIO = "local descriptor density_width must be at least 1e-4 of the cutoff"
LOCAL_RANGE = "local descriptor density_width and cutoff give radial integrals beyond float64"
PAIR_RATIO = "CUDA spherical pair density_width must be at least 1e-4 of the cutoff"
SOAP_SIGMA = "CUDA SOAP sigma gives radial integrals beyond float64"
SOAP_WEIGHTS = "CUDA SOAP weighting gives pair weights beyond float64"
SHARPNESS = "CUDA MBTR smooth_cutoff sharpness must be positive"
MBTR_VALUES = "CUDA MBTR grid and weighting give values beyond float64"
SINGULAR_BASIS = "local descriptor radial basis is numerically singular"
GRAPH_CUTOFF = "CUDA DPA graph cutoff must be positive"


def changed(settings, **changes):
    """A copy of `settings` with top-level changes, or nested ones given as
    "outer__inner"."""
    result = {key: dict(value) if isinstance(value, dict) else value for key, value in settings.items()}
    for key, value in changes.items():
        outer, _, inner = key.partition("__")
        if inner:
            result[outer][inner] = value
        else:
            result[outer] = value
    return result


def soap_weighting(**numbers):
    return {"weighting": numbers}


REFUSED = {
    **{f"{name} density_width 1e-20": (name, LOCAL, dict(density_width=1e-20), LOCAL_RATIO)
       for name in ("SphericalExpansion", "SoapRadialSpectrum", "SoapPowerSpectrum")},
    # 0.9e-4 of the cutoff.
    "density_width just below the ratio": ("SoapPowerSpectrum", LOCAL, dict(density_width=3.6e-4), LOCAL_RATIO),
    "density_width whose square overflows": ("SphericalExpansion", LOCAL, dict(density_width=1e300), LOCAL_RANGE),
    # The basis refuses this cutoff itself, whatever the width.
    "cutoff whose basis is singular": ("SphericalExpansion", LOCAL, dict(cutoff=1e-100, density_width=1e-101),
                                       SINGULAR_BASIS),
    "pair cutoff whose basis is singular": ("SphericalExpansionByPair", PAIR, dict(cutoff=1e-100,
                                                                                   density_width=1e-101),
                                            SINGULAR_BASIS),
    # (b_n + a)^-18.5 at l = 31 underflows where the basis holds.
    "powers that underflow on a basis that holds": ("SphericalExpansion", LOCAL,
                                                    dict(max_angular=31, cutoff=1e-20, density_width=1.1e-24),
                                                    LOCAL_RANGE),
    "pair density_width 1e-20": ("SphericalExpansionByPair", PAIR, dict(density_width=1e-20), PAIR_RATIO),
    "pair density_width 1e300": ("SphericalExpansionByPair", PAIR, dict(density_width=1e300),
                                 "CUDA spherical pair density_width and cutoff give radial integrals beyond float64"),
    "SOAP sigma 1e-100": ("SOAP", SOAP_GTO, dict(sigma=1e-100), SOAP_SIGMA),
    "SOAP sigma whose a^l overflows": ("SOAP", SOAP_GTO, dict(sigma=1e-60), SOAP_SIGMA),
    "SOAP polynomial sigma 1e-300": ("SOAP", SOAP_POLYNOMIAL, dict(sigma=1e-300), SOAP_SIGMA),
    # r_cut + 3.7 sigma overflows: the graph names its cutoff, before the
    # radial factors and the weighting judge it.
    "SOAP sigma whose graph cutoff overflows": ("SOAP", SOAP_GTO, dict(sigma=1e308), GRAPH_CUTOFF),
    "SOAP weighting at a graph cutoff that overflows": ("SOAP", SOAP_GTO,
                                                        dict(sigma=1e308, weighting={"function": "exp", "d": -0.5}),
                                                        GRAPH_CUTOFF),
    "SOAP pow weight infinite at the self pair": ("SOAP", SOAP_GTO, soap_weighting(function="pow", m=20.0),
                                                  SOAP_WEIGHTS),
    "SOAP exp weight infinite at the cutoff": ("SOAP", SOAP_GTO, soap_weighting(function="exp", r0=1e-20),
                                               SOAP_WEIGHTS),
    "SOAP pow pole inside the cutoff": ("SOAP", SOAP_GTO, soap_weighting(function="pow", d=-1.0, w0=1.0),
                                        SOAP_WEIGHTS),
    "SOAP poly negative m": ("SOAP", SOAP_GTO, soap_weighting(function="poly", m=-1.0, r0=2.0), SOAP_WEIGHTS),
    "SOAP c 1e300": ("SOAP", SOAP_POLYNOMIAL, soap_weighting(function="exp", c=1e300), SOAP_WEIGHTS),
    "SOAP w0 1e300": ("SOAP", SOAP_GTO, soap_weighting(w0=1e300), SOAP_WEIGHTS),
    **{f"{name} sharpness {value}": (name, MBTR, dict(weighting__sharpness=value), SHARPNESS)
       for name in ("MBTR", "LMBTR") for value in (-0.5, -1.0, -2.0, 0.0)},
    "MBTR payload sharpness": ("MBTR", {"_cuda_payload": {"mbtr_config": {"species": [1], "weighting": 3,
                                                                           "r_cut": 3.0}}},
                               dict(_cuda_payload={"mbtr_config": {"species": [1], "weighting": 3, "r_cut": 3.0,
                                                                   "sharpness": -1.0}}), SHARPNESS),
    "MBTR exp weight growing": ("LMBTR", MBTR, dict(weighting={"function": "exp", "scale": -1e20}), MBTR_VALUES),
    "MBTR grid values beyond 1e100": ("MBTR", MBTR, dict(grid={"min": 0.0, "max": 1e-90, "sigma": 1e-92, "n": 10},
                                                         weighting={"function": "inverse_square"}), MBTR_VALUES),
    "MBTR grid span overflows": ("MBTR", MBTR, dict(grid__min=-1e308, grid__max=1e308),
                                 "CUDA MBTR grid is too wide or too fine for float64"),
    # Checked with the other settings now, not after the graph.
    **{f"ValleOganov sigma {value}": ("ValleOganov", VALLE, dict(sigma=value), "CUDA MBTR grid sigma must be positive")
       for value in (0.0, -1.0, math.nan)},
    "ValleOganov r_cut, the graph's": ("ValleOganov", VALLE, dict(r_cut=-1.0), "CUDA DPA graph cutoff must be positive"),
    # Water's neighbours reach 1.5 A, where exp(100 r^2) still holds; the
    # cutoff's 4.6 A do not.
    "ACSF G2 eta -100": ("ACSF", ACSF, dict(g2_params=[[-100.0, 0.0]]),
                         "CUDA ACSF g2_params eta and Rs give values beyond float64 within r_cut"),
    "ACSF G2 eta 0 and Rs 1e200, 0 x inf": ("ACSF", ACSF, dict(g2_params=[[0.0, 1e200]]),
                                            "CUDA ACSF g2_params eta and Rs give values beyond float64 within r_cut"),
    "ACSF G3 kappa 1e308": ("ACSF", ACSF, dict(g3_params=[1e308]),
                            "CUDA ACSF g3_params kappa times r_cut is beyond float64"),
    **{f"ACSF {key[:2].upper()} eta -100": ("ACSF", ACSF, {key: [[-100.0, 1.0, 1.0]]},
                                            f"CUDA ACSF {key} eta gives values beyond float64 within r_cut")
       for key in ("g4_params", "g5_params")},
    **{f"ACSF {key[:2].upper()} zeta -1e300": ("ACSF", ACSF, {key: [[0.1, -1e300, 1.0]]},
                                               f"CUDA ACSF {key} zeta and lambda give values beyond float64")
       for key in ("g4_params", "g5_params")},
    # 1 + lambda cos is 0 at cos = -1, which collinear neighbours reach.
    "ACSF G4 zeta -1 at lambda 1": ("ACSF", ACSF, dict(g4_params=[[0.1, -1.0, 1.0]]),
                                    "CUDA ACSF g4_params zeta and lambda give values beyond float64"),
    "local max_angular 32": ("SphericalExpansion", LOCAL, dict(max_angular=32),
                             "CUDA local descriptors support max_angular up to 31"),
    "local singular basis": ("SoapRadialSpectrum", LOCAL, dict(max_radial=60),
                             "radial overlap matrix is singular, lower max_radial"),
    "pair singular basis": ("SphericalExpansionByPair", PAIR, dict(max_radial=60),
                            "radial overlap matrix is singular, lower max_radial"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_settings_float64_cannot_hold_are_refused_before_any_device_work(cuda, standin, make_batch, case):
    """A backend that computed with sound settings is given the bad one: the
    call names it and launches, clears and allocates nothing; the sound
    settings serve again afterwards."""
    name, sound, change, message = REFUSED[case]
    settings = changed(sound)
    batch = make_batch(WATER_BOXES)
    backend = cuda.CudaBackend(name, settings)
    first = backend.compute(batch)["values"]
    settings.clear()
    settings.update(changed(sound, **change))
    standin.reset_counters()
    standin.set_counting(True)
    try:
        with pytest.raises(ValueError, match=f"^{message}$"):
            backend.compute(batch)
    finally:
        standin.set_counting(False)
    counts = standin.counters()
    assert (counts["launches"], counts["memsets"], counts["allocations"]) == (0, 0, 0)
    settings.clear()
    settings.update(changed(sound))
    np.testing.assert_array_equal(backend.compute(batch)["values"], first)
    backend.close()


KEPT = {
    "density_width 1e20": ("SphericalExpansion", LOCAL, dict(density_width=1e20)),
    "density_width at 1.1e-4 of the cutoff": ("SoapPowerSpectrum", LOCAL, dict(density_width=4.4e-4)),
    "pair density_width at 1.1e-4 of the cutoff": ("SphericalExpansionByPair", PAIR, dict(density_width=4.4e-4)),
    "SOAP sigma 1e-20": ("SOAP", SOAP_GTO, dict(sigma=1e-20)),
    "SOAP polynomial sigma 1e-100": ("SOAP", SOAP_POLYNOMIAL, dict(sigma=1e-100)),
    "SOAP pow weight of 1e60 at the self pair": ("SOAP", SOAP_GTO, soap_weighting(function="pow", m=2.0)),
    "SOAP pow, steep but with w0": ("SOAP", SOAP_GTO, soap_weighting(function="pow", m=20.0, w0=0.5)),
    "SOAP pow, negative d without a pole": ("SOAP", SOAP_GTO, soap_weighting(function="pow", m=1.0, d=-1e3)),
    "SOAP exp, small negative d without a pole": ("SOAP", SOAP_GTO, soap_weighting(function="exp", d=-1e-4)),
    "MBTR sharpness 1e-300": ("MBTR", MBTR, dict(weighting__sharpness=1e-300)),
    "MBTR sharpness 1e300": ("LMBTR", MBTR, dict(weighting__sharpness=1e300)),
    "MBTR exp weight growing a little": ("MBTR", MBTR, dict(weighting={"function": "exp", "scale": -0.5})),
    # no fading, no radius from the threshold: weights of 1 that no threshold below 1 removes
    "MBTR exp of scale 0, any threshold": ("MBTR", MBTR, dict(weighting={"function": "exp", "scale": 0.0,
                                                                         "threshold": -1.0})),
    "MBTR wide grid": ("MBTR", MBTR, dict(grid__min=-1e300, grid__max=1e300)),
}


@pytest.mark.parametrize("case", KEPT)
def test_extreme_settings_that_are_kept_give_finite_values(cuda, make_batch, case):
    name, sound, change = KEPT[case]
    backend = cuda.CudaBackend(name, changed(sound, **change))
    values = backend.compute(make_batch(WATER_BOXES))["values"]
    backend.close()
    assert values.size > 0 and np.isfinite(values).all()
