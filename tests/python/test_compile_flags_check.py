"""The compile-line check of the builds (scripts/check_compile_flags.py): every
host compile keeps contraction off as its last word on it, nvcc's device code
has --fmad=false and its host passes -ffp-contract=off, and fast math fails."""
import json
import subprocess
import sys

import pytest

from test_kernel_resource_check import ROOT

SCRIPT = ROOT / "scripts" / "check_compile_flags.py"
CXX = "/usr/bin/c++ -O3 -fPIC {flags} -c /src/a.cpp -o a.o"
NVCC = "/usr/local/cuda/bin/nvcc -forward-unknown-to-host-compiler -O3 {flags} -x cu -c /src/b.cu -o b.o"


def run_check(tmp_path, commands):
    entries = [{"directory": str(tmp_path), "file": f"/src/{i}", "command": c} for i, c in enumerate(commands)]
    (tmp_path / "compile_commands.json").write_text(json.dumps(entries))
    return subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)


@pytest.mark.parametrize(
    "command, problem",
    [
        (CXX.format(flags=""), "no -ffp-contract=off"),
        (CXX.format(flags="-ffp-contract=off -ffp-contract=fast"), "no -ffp-contract=off"),
        (CXX.format(flags="-ffp-contract=off -ffast-math"), "fast math"),
        (NVCC.format(flags="-Xcompiler=-ffp-contract=off"), "device code without --fmad=false"),
        (NVCC.format(flags="--fmad=false"), "host compiler without"),
        (NVCC.format(flags="--fmad=false -Xcompiler=-ffp-contract=off -ffp-contract=fast"), "host compiler without"),
        ("nvcc --fmad=false -ffp-contract=off -c /src/b.cu -o b.o", "host compiler without"),
        (NVCC.format(flags="--fmad=false -Xcompiler=-ffp-contract=off --use_fast_math"), "fast math"),
    ],
)
def test_a_compile_that_may_fuse_fails_naming_its_file_and_fault(tmp_path, command, problem):
    sound = CXX.format(flags="-ffp-contract=off")
    result = run_check(tmp_path, [sound, command])
    assert result.returncode == 1
    assert f"/src/1: {problem}" in result.stdout
    assert "/src/0" not in result.stdout


def test_sound_compiles_pass_in_every_spelling(tmp_path):
    result = run_check(
        tmp_path,
        [
            CXX.format(flags="-mfma -ffp-contract=off"),
            NVCC.format(flags="-Xcompiler=-fPIC -Xcompiler=-ffp-contract=off --fmad=false"),
            NVCC.format(flags="--compiler-options -fPIC,-ffp-contract=off -fmad false"),
            NVCC.format(flags="--fmad=false -ffp-contract=off"),
        ],
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "4 compiles (3 by nvcc)" in result.stdout


def test_a_build_without_compile_lines_fails(tmp_path):
    result = subprocess.run([sys.executable, str(SCRIPT), str(tmp_path)], capture_output=True, text=True)
    assert result.returncode == 1 and "cannot read" in result.stderr
