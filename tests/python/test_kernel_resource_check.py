"""The cuda build's resource check (scripts/check_kernel_resources.py) on
ptxas reports and launch-bound records written here: each budget fails with the
kernel, the target and the figure, threads per block are the kernel's
__launch_bounds__, a kernel without one or a stale record is refused; and the
compiler launcher (scripts/nvcc_resource_report.sh) records the bounds of the
PTX that nvcc keeps."""
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_kernel_resources.py"
LAUNCHER = ROOT / "scripts" / "nvcc_resource_report.sh"

ACE = "_ZN11velloquarin4cuda15ace_cuda_kernelEPKi"
SO3_8 = "_ZN11velloquarin4cuda10so3_kernelILi8EEEvPKi"  # templated on lmax
NEP_TRUE = "_ZN11velloquarin4cuda26build_nep_neighbors_kernelILb1EEEvPKi"  # a flag
WIDE = "_ZN11velloquarin4cuda11wide_kernelEPKi"
LIBRARY = "_ZN3cub6detail10scan_kernelEPKi"
# Launch bounds of the fixture kernels, as the launcher records them.
BOUNDS = {ACE: 64, SO3_8: 64, NEP_TRUE: 32, WIDE: 1024, LIBRARY: 256}


def entry(mangled, registers, stack=0, smem=0, spills=(0, 0), target="sm_90"):
    used = f"ptxas info    : Used {registers} registers, used 0 barriers"
    if smem:
        used += f", {smem} bytes smem"
    if stack:
        used += f", {stack} bytes cumulative stack size"
    return "\n".join([
        f"ptxas info    : Compiling entry function '{mangled}' for '{target}'",
        f"ptxas info    : Function properties for {mangled}",
        f"    {stack} bytes stack frame, {spills[0]} bytes spill stores, {spills[1]} bytes spill loads",
        used + ", 380 bytes cmem[0]",
        "ptxas info    : Compile time = 1.000 ms",
    ])


def bounds_of(targets=("sm_75", "sm_90"), bounds=BOUNDS):
    return "".join(f"{t} {name} {threads}\n" for t in targets for name, threads in bounds.items())


def run_check(tmp_path, report_text, bounds_text=None, stale=None):
    unit = tmp_path / "CMakeFiles" / "vq_backend.dir" / "unit.cu.o"
    unit.parent.mkdir(parents=True)
    unit.write_bytes(b"")
    records = {".ptxas": report_text, ".bounds": bounds_of() if bounds_text is None else bounds_text}
    for suffix, text in records.items():
        if text is not False:
            record = pathlib.Path(str(unit) + suffix)
            record.write_text(text)
            if suffix == stale:
                os.utime(record, (1, 1))
    result = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    return result.returncode, result.stdout, result.stderr


@pytest.mark.parametrize(
    "report, violation",
    [
        (entry(ACE, 64, stack=4104), "ace_cuda_kernel on sm_90: stack 4104 bytes per thread > 4096"),
        (entry(SO3_8, 64, stack=16392), "so3_kernel<8> on sm_90: stack 16392 bytes per thread > 16384"),
        # A template flag is not an order: the single-instance budget holds.
        (entry(NEP_TRUE, 32, stack=4100), "build_nep_neighbors_kernel<true> on sm_90: stack 4100 bytes"),
        # Threads per block are the kernel's bound, on each target.
        (entry(WIDE, 65), "wide_kernel on sm_90: 65 registers x 1024 threads = 66560 > 65536"),
        (entry(WIDE, 72, target="sm_75"), "wide_kernel on sm_75: 72 registers x 1024 threads = 73728 > 65536"),
        (entry(ACE, 40, smem=49153), "ace_cuda_kernel on sm_90: static shared memory 49153 bytes > 49152"),
        (entry(ACE, 40, smem=49153, target="sm_75"), "ace_cuda_kernel on sm_75: static shared memory 49153"),
        (entry(ACE, 40, spills=(8, 16)), "ace_cuda_kernel on sm_90: spills 8 bytes stored, 16 loaded"),
        (entry(ACE, 40, stack=5000, target="sm_75"), "ace_cuda_kernel on sm_75: stack 5000 bytes"),
        (entry(ACE, 40, target="sm_61"), "ace_cuda_kernel on sm_61: no limits known for sm_61"),
    ],
)
def test_each_budget_fails_with_kernel_target_and_figure(tmp_path, report, violation):
    code, _, errors = run_check(tmp_path, report)
    assert code == 1
    assert f"kernel resource violation: {violation}" in errors


def test_kernels_within_budget_pass_and_are_listed(tmp_path):
    report = "\n".join([entry(ACE, 96, stack=4096), entry(SO3_8, 255, stack=16384), entry(NEP_TRUE, 56),
                        entry(WIDE, 64, target="sm_75"), entry(WIDE, 40, smem=49152, target="sm_90a"),
                        entry(LIBRARY, 255, stack=100000)])
    bounds = bounds_of() + f"sm_90a {WIDE} 1024\n"
    code, table, errors = run_check(tmp_path, report, bounds)
    assert code == 0, errors
    rows = {tuple(line.split()[:2]): line.split() for line in table.splitlines()[1:] if "_kernel" in line.split()[0]}
    assert rows[("ace_cuda_kernel", "sm_90")][2:5] == ["64", "96", "6144"]
    assert rows[("so3_kernel<8>", "sm_90")][2] == "64"
    assert rows[("build_nep_neighbors_kernel<true>", "sm_90")][2] == "32"
    assert rows[("wide_kernel", "sm_75")][2:5] == ["1024", "64", "65536"]
    assert "sm_75: largest registers x threads 65536 of 65536 (wide_kernel)" in table
    assert "sm_90: largest registers x threads 16320 of 65536 (so3_kernel<8>)" in table
    # Library kernels are counted, not judged.
    assert "1 library kernels" in table and "scan_kernel" not in table


def test_a_kernel_of_ours_without_a_bound_fails(tmp_path):
    # The record lists the entry on the other target only: no bound on sm_90.
    code, _, errors = run_check(tmp_path, "\n".join([entry(ACE, 40), entry(LIBRARY, 40)]), f"sm_75 {ACE} 64\n")
    assert code == 1
    assert "kernel resource violation: ace_cuda_kernel on sm_90: no __launch_bounds__ in its PTX" in errors
    assert "scan_kernel" not in errors


@pytest.mark.parametrize(
    "stale, bounds, problem",
    [
        (".ptxas", None, "unit.cu.o.ptxas: older than its object, rebuild the unit"),
        (".bounds", None, "unit.cu.o.bounds: older than its object, rebuild the unit"),
        (None, False, "unit.cu.o.bounds: missing, rebuild the unit"),
    ],
)
def test_stale_or_missing_records_fail(tmp_path, stale, bounds, problem):
    code, _, errors = run_check(tmp_path, entry(ACE, 40), bounds, stale=stale)
    assert code == 1 and problem in errors


def test_a_build_without_reports_fails(tmp_path):
    result = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert result.returncode == 1 and "no ptxas reports" in result.stderr


# PTX as nvcc writes it: a bounded entry, an anonymous-namespace entry with a
# three-dimensional bound, a template instance and an entry without a bound.
PTX = textwrap.dedent("""\
    .version 9.0
    .target sm_{arch}
    .visible .entry _ZN1a7boundedEPf(
    \t.param .u64 _ZN1a7boundedEPf_param_0
    )
    .maxntid 128, 1, 1
    {{
    \tret;
    }}
    .entry _ZN1a12_GLOBAL__N_14anonEPf(
    \t.param .u64 _ZN1a12_GLOBAL__N_14anonEPf_param_0
    )
    .maxntid 16, 4, 2
    .minnctapersm 1
    {{
    \tret;
    }}
    .weak .entry _ZN1a2tkILi3EEEvPf(
    \t.param .u64 _ZN1a2tkILi3EEEvPf_param_0
    )
    .maxntid 64, 1, 1
    {{
    \tret;
    }}
    .visible .entry _ZN1a7unboundEPf(
    \t.param .u64 _ZN1a7unboundEPf_param_0
    )
    {{
    \tret;
    }}
    """)

# Stands in for nvcc: writes the PTX of two targets into --keep-dir, reports
# on stderr like ptxas -v plus one other diagnostic, and exits with status 3.
FAKE_NVCC = textwrap.dedent("""\
    import os, pathlib, sys
    keep = pathlib.Path(sys.argv[sys.argv.index("--keep-dir") + 1])
    assert "--keep" in sys.argv
    # nvcc names the PTX by target only when there are several.
    for name, arch in [("unit.compute_75.ptx", "75"), ("unit.ptx", "90")]:
        (keep / name).write_text(os.environ["FAKE_PTX"].format(arch=arch))
    (keep / "unit.cpp4.ii").write_text("")
    pathlib.Path(sys.argv[sys.argv.index("-o") + 1]).write_bytes(b"")
    print("ptxas info    : Used 8 registers", file=sys.stderr)
    print("warning: something else", file=sys.stderr)
    sys.exit(3)
    """)


def test_launcher_records_each_entry_bound_per_target_and_cleans_up(tmp_path):
    fake = tmp_path / "fake_nvcc.py"
    fake.write_text(FAKE_NVCC)
    obj = tmp_path / "unit.cu.o"
    temp = tmp_path / "temp"
    temp.mkdir()
    env = dict(os.environ, FAKE_PTX=PTX, TMPDIR=str(temp))
    result = subprocess.run(["bash", str(LAUNCHER), sys.executable, str(fake), "-c", "unit.cu", "-o", str(obj)],
                            capture_output=True, text=True, env=env)
    assert result.returncode == 3
    assert result.stderr == "warning: something else\n"
    assert (tmp_path / "unit.cu.o.ptxas").read_text() == "ptxas info    : Used 8 registers\nwarning: something else\n"
    recorded = sorted((tmp_path / "unit.cu.o.bounds").read_text().splitlines())
    assert recorded == sorted(f"sm_{arch} {name} {threads}" for arch in ("75", "90")
                              for name, threads in [("_ZN1a7boundedEPf", 128), ("_ZN1a12_GLOBAL__N_14anonEPf", 128),
                                                    ("_ZN1a2tkILi3EEEvPf", 64)])
    assert list(temp.iterdir()) == []
