"""The cuda build's resource check (scripts/check_kernel_resources.py) on
ptxas reports written here: each budget fails with the kernel, the target and
the figure, a stale report is refused, and the block sizes come from the
launches in cuda/."""
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_kernel_resources.py"

spec = importlib.util.spec_from_file_location("check_kernel_resources", SCRIPT)
check = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = check
spec.loader.exec_module(check)

# Mangled names of kernels launched in cuda/ (block sizes in the comments).
ACE = "_ZN11velloquarin4cuda15ace_cuda_kernelEPKi"  # 64 threads
SO3_8 = "_ZN11velloquarin4cuda10so3_kernelILi8EEEvPKi"  # 64 threads, templated on lmax
NEP_TRUE = "_ZN11velloquarin4cuda26build_nep_neighbors_kernelILb1EEEvPKi"  # 32 threads, a flag
UNLAUNCHED = "_ZN11velloquarin4cuda17unlaunched_kernelEPKi"
LIBRARY = "_ZN3cub6detail10scan_kernelEPKi"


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


def run_check(tmp_path, report_text, stale=False):
    unit = tmp_path / "CMakeFiles" / "vq_backend.dir" / "unit.cu.o"
    unit.parent.mkdir(parents=True)
    unit.write_bytes(b"")
    report = pathlib.Path(str(unit) + ".ptxas")
    report.write_text(report_text)
    if stale:
        os.utime(report, (1, 1))
    result = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    return result.returncode, result.stdout, result.stderr


@pytest.mark.parametrize(
    "report, violation",
    [
        (entry(ACE, 64, stack=4104), "ace_cuda_kernel on sm_90: stack 4104 bytes per thread > 4096"),
        (entry(SO3_8, 64, stack=16392), "so3_kernel<8> on sm_90: stack 16392 bytes per thread > 16384"),
        # A template flag is not an order: the single-instance budget holds.
        (entry(NEP_TRUE, 32, stack=4100), "build_nep_neighbors_kernel<true> on sm_90: stack 4100 bytes"),
        # Without a launch in cuda/, a kernel is judged at the largest block.
        (entry(UNLAUNCHED, 65), "unlaunched_kernel on sm_90: 65 registers x 1024 threads = 66560 > 65536"),
        (entry(ACE, 40, smem=49153), "ace_cuda_kernel on sm_90: static shared memory 49153 bytes > 49152"),
        (entry(ACE, 40, spills=(8, 16)), "ace_cuda_kernel on sm_90: spills 8 bytes stored, 16 loaded"),
        (entry(ACE, 40, stack=5000, target="sm_75"), "ace_cuda_kernel on sm_75: stack 5000 bytes"),
    ],
)
def test_each_budget_fails_with_kernel_target_and_figure(tmp_path, report, violation):
    code, _, errors = run_check(tmp_path, report)
    assert code == 1
    assert f"kernel resource violation: {violation}" in errors


def test_kernels_within_budget_pass_and_are_listed(tmp_path):
    report = "\n".join([entry(ACE, 96, stack=4096), entry(SO3_8, 255, stack=16384), entry(NEP_TRUE, 56),
                        entry(LIBRARY, 255, stack=100000)])
    code, table, errors = run_check(tmp_path, report)
    assert code == 0, errors
    rows = {line.split()[0]: line.split() for line in table.splitlines()[1:-1]}
    assert rows["ace_cuda_kernel"][1:4] == ["sm_90", "64", "96"]
    assert rows["so3_kernel<8>"][2] == "64"
    assert rows["build_nep_neighbors_kernel<true>"][2] == "32"
    # Library kernels are counted, not judged.
    assert "1 library kernels" in table and "scan_kernel" not in table


def test_stale_or_missing_reports_fail(tmp_path):
    code, _, errors = run_check(tmp_path, entry(ACE, 40), stale=True)
    assert code == 1 and "older than its object, rebuild the unit" in errors
    empty = tmp_path / "empty"
    empty.mkdir()
    result = subprocess.run([sys.executable, str(SCRIPT), str(empty)], capture_output=True, text=True)
    assert result.returncode == 1 and "no ptxas reports" in result.stderr


def test_block_sizes_come_from_the_launches():
    blocks = check.launch_blocks()
    expected = {
        "rotational_kernel": 64,  # a dim3 variable of the driver
        "so3_kernel": 64,
        "soap_coefficients_kernel": 64,  # launched through the order dispatch
        "spherical_pair_kernel": 128,
        "write_neighbor_records": 256,
        "row_major_strided_gemm_kernel": 256,  # dim3(16, 16)
        "build_nep_neighbors_kernel": 32,
        "output_linear2_kernel": 64,  # a constant of another header
    }
    assert {name: blocks.get(name) for name in expected} == expected
