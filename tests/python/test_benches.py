"""The benches' command lines: each answers --help with its usage alone,
without running its workload; a name or value a bench does not take is a
usage error that lists what it does take; and the basis bench makes and runs
every name on the distance-sorted graph."""
import json
import pathlib

import pytest

from conftest import run_python

BENCH = pathlib.Path(__file__).resolve().parents[2] / "bench"
BENCHES = sorted(path.name for path in BENCH.glob("*_bench.py"))
# --help takes about a second, its imports; a bench that ran its workload instead took minutes.
TIMEOUT_SECONDS = 30
# The names on the distance-sorted graph, which the basis bench covers.
DISTANCE_SORTED = ["SortedDistances", "ACSF", "MBTR", "LMBTR", "ValleOganov", "EAD", "SO3", "SO4", "SNAP",
                   "LBispectrum", "C00PSMLFF", "SOAPTurbo", "MTP", "ACE", "SOAP", "DPA4", "DPA4C"]


def run_bench(name, *arguments):
    """The bench run as its command line runs it, in a fresh interpreter."""
    path = str(BENCH / name)
    code = f"""
        import runpy, sys
        sys.argv = [{path!r}, *{list(arguments)!r}]
        runpy.run_path(sys.argv[0], run_name="__main__")
    """
    return run_python(code, timeout=TIMEOUT_SECONDS)


def test_every_bench_is_found():
    assert len(BENCHES) >= 10 and "graph_basis_bench.py" in BENCHES


@pytest.mark.parametrize("name", BENCHES)
def test_help_prints_the_usage_and_runs_nothing(name):
    done = run_bench(name, "--help")
    assert done.returncode == 0, done.stderr
    # the usage first: a workload would have printed its table before it
    assert done.stdout.startswith(f"usage: {name}"), done.stdout[:500]
    assert "-h, --help" in done.stdout
    if name == "graph_basis_bench.py":
        assert [n for n in DISTANCE_SORTED if n not in done.stdout] == []


@pytest.mark.parametrize(
    "arguments, complaint",
    [
        (["--names", "SOAP", "Nonsense"], "argument --names: invalid choice: 'Nonsense' (choose from "),
        (["--skews", "300", "12x"], "argument --skews: not a skew: '12x'"),
    ],
    ids=["unknown name", "malformed skew"],
)
def test_graph_basis_bench_refuses_a_bad_argument_with_its_usage(arguments, complaint):
    done = run_bench("graph_basis_bench.py", *arguments)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith("usage: graph_basis_bench.py") and "Traceback" not in done.stderr, done.stderr
    assert f"graph_basis_bench.py: error: {complaint}" in done.stderr
    if "--names" in arguments:
        assert [n for n in DISTANCE_SORTED if f"'{n}'" not in done.stderr] == []


def test_graph_basis_bench_settings_run_every_name():
    """One call per name on the bench's own reduced crystal and settings."""
    code = f"""
        import json, runpy
        import numpy as np
        bench = runpy.run_path({str(BENCH / "graph_basis_bench.py")!r})
        positions, cell = bench["reduced_crystal"]()
        batch = bench["make_batch"]([(bench["NUMBERS"], positions, cell, True)])
        shapes = {{}}
        for name, settings in bench["DISTANCE_SORTED"].items():
            backend = bench["_cuda"].CudaBackend(name, settings())
            try:
                values = backend.compute(batch)["values"]
            finally:
                backend.close()
            assert np.isfinite(values).all() and np.count_nonzero(values) > 0, name
            shapes[name] = values.shape
        print(json.dumps(shapes))
    """
    done = run_python(code, timeout=TIMEOUT_SECONDS)
    assert done.returncode == 0, done.stderr
    shapes = json.loads(done.stdout.splitlines()[-1])
    assert sorted(shapes) == sorted(DISTANCE_SORTED)
    # one row per atom of the four, or one per structure for the global MBTR and ValleOganov
    assert {name: rows for name, (rows, _) in shapes.items() if rows != 4} == {"MBTR": 1, "ValleOganov": 1}
