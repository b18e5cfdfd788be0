#!/usr/bin/env python3
"""Checks every kernel of the cuda build against the limits of a real device.

The stand-in runs kernels on the CPU, so it cannot show what only a GPU would:
a launch that needs more registers than a multiprocessor has, too much static
shared memory, or a per-thread stack the driver must reserve for every resident
thread of every multiprocessor at the first launch. This script reads ptxas's
own report (-Xptxas -v) for every target of the build and fails with the
kernel, the target and the figure when one is over its budget.

Threads per block are each kernel's __launch_bounds__, read from the PTX the
build compiled (.maxntid); a kernel of ours without one fails. Both records are
kept per object by scripts/nvcc_resource_report.sh (<object>.ptxas and
<object>.bounds).

Usage: check_kernel_resources.py [BUILD_DIR]   (default: build/cuda)
"""

from __future__ import annotations

import dataclasses
import glob
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@dataclasses.dataclass(frozen=True)
class TargetLimits:
    resident_threads: int  # per multiprocessor
    shared_per_multiprocessor: int


# The limits that differ between the shipped targets. sm_75 has half the
# resident threads of sm_80 and sm_90 and the least shared memory.
TARGETS = {
    "sm_75": TargetLimits(1024, 64 * 1024),
    "sm_80": TargetLimits(2048, 164 * 1024),
    "sm_86": TargetLimits(1536, 100 * 1024),
    "sm_90": TargetLimits(2048, 228 * 1024),
}
# The same on every target: one multiprocessor's register file, the largest
# block, and the static shared memory a block may declare without an opt-in.
REGISTER_FILE = 65536
MAX_THREADS_PER_BLOCK = 1024
MAX_STATIC_SHARED = 48 * 1024
# The driver reserves stack x resident threads x multiprocessors at the first
# launch of a kernel: 4 KiB is about 1 GiB on a 132-multiprocessor sm_90
# device. One budget for all targets: a kernel's stack hardly differs by target.
MAX_STACK = 4 * 1024
# An instance of a kernel templated on an order: only the instance of the
# order a call asks for is launched, so the largest orders may use more.
MAX_STACK_ORDER_INSTANCE = 16 * 1024
# Kernels whose spills are known and accepted, by name, with the largest
# spill store and load in bytes.
KNOWN_SPILLS: dict[str, tuple[int, int]] = {}

NAMESPACE = "velloquarin::cuda::"


@dataclasses.dataclass
class Kernel:
    mangled: str
    target: str
    registers: int = 0
    shared: int = 0
    stack: int = 0
    spill_stores: int = 0
    spill_loads: int = 0
    name: str = ""
    instance: str = ""
    order_template: bool = False
    ours: bool = False
    threads: int | None = None  # its __launch_bounds__


ENTRY = re.compile(r"Compiling entry function '([^']+)' for '(sm_\d+a?)'")
PROPERTIES = re.compile(r"Function properties for (\S+)")
FRAME = re.compile(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads")
USED = re.compile(r"Used (\d+) registers")
SMEM = re.compile(r"(\d+) bytes smem")
CUMULATIVE = re.compile(r"(\d+) bytes cumulative stack size")


def parse_report(text: str) -> list[Kernel]:
    kernels: list[Kernel] = []
    current: Kernel | None = None
    properties_of = None
    for line in text.splitlines():
        if m := ENTRY.search(line):
            current = Kernel(m.group(1), m.group(2))
            kernels.append(current)
            properties_of = None
        elif m := PROPERTIES.search(line):
            properties_of = m.group(1)
        elif (m := FRAME.search(line)) and current is not None and properties_of == current.mangled:
            current.stack = max(current.stack, int(m.group(1)))
            current.spill_stores = int(m.group(2))
            current.spill_loads = int(m.group(3))
        elif (m := USED.search(line)) and current is not None:
            current.registers = int(m.group(1))
            if s := SMEM.search(line):
                current.shared = int(s.group(1))
            if c := CUMULATIVE.search(line):
                current.stack = max(current.stack, int(c.group(1)))
            current = None
    return kernels


def demangle(kernels: list[Kernel]) -> None:
    names = subprocess.run(["c++filt"], input="\n".join(k.mangled for k in kernels), capture_output=True,
                           text=True, check=True).stdout.splitlines()
    for kernel, full in zip(kernels, names):
        signature = full.replace("(anonymous namespace)::", "").removeprefix("void ").split("(", 1)[0]
        kernel.ours = signature.startswith(NAMESPACE)
        kernel.instance = signature.removeprefix(NAMESPACE)
        kernel.name = kernel.instance.split("<", 1)[0]
        arguments = kernel.instance[len(kernel.name):]
        # An integer template argument (an order), not a flag.
        kernel.order_template = bool(re.search(r"[<,]\s*-?\d+[a-z]*\s*[,>]", arguments))


def parse_bounds(text: str) -> dict[tuple[str, str], int]:
    """(target, mangled entry) -> threads of the entry's launch bound."""
    bounds = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2].isdigit():
            bounds[(fields[0], fields[1])] = int(fields[2])
    return bounds


class StaleRecord(Exception):
    pass


def fresh_record(path: str, obj: str, build_dir: str) -> str:
    """The text of a record kept beside obj; StaleRecord if missing or older."""
    if not os.path.exists(path):
        raise StaleRecord(f"{os.path.relpath(path, build_dir)}: missing, rebuild the unit")
    if os.path.getmtime(obj) > os.path.getmtime(path):
        raise StaleRecord(f"{os.path.relpath(path, build_dir)}: older than its object, rebuild the unit")
    return open(path, encoding="utf-8").read()


def load_kernels(build_dir: str) -> tuple[list[Kernel], list[str]]:
    problems = []
    kernels: list[Kernel] = []
    reports = sorted(glob.glob(os.path.join(build_dir, "**", "*.o.ptxas"), recursive=True))
    for report in reports:
        obj = report[: -len(".ptxas")]
        if not os.path.exists(obj):
            continue
        try:
            unit = parse_report(fresh_record(report, obj, build_dir))
            bounds = parse_bounds(fresh_record(obj + ".bounds", obj, build_dir))
        except StaleRecord as problem:
            problems.append(str(problem))
            continue
        for kernel in unit:
            kernel.threads = bounds.get((kernel.target, kernel.mangled))
        kernels.extend(unit)
    return kernels, problems


def limits_of(target: str) -> TargetLimits | None:
    return TARGETS.get(target.removesuffix("a"))


def violations_of(kernel: Kernel) -> list[str]:
    limits = limits_of(kernel.target)
    if limits is None:
        return [f"no limits known for {kernel.target}: add them to TARGETS"]
    if kernel.threads is None:
        return ["no __launch_bounds__ in its PTX"]
    found = []
    threads = kernel.threads
    max_threads = min(MAX_THREADS_PER_BLOCK, limits.resident_threads)
    max_shared = min(MAX_STATIC_SHARED, limits.shared_per_multiprocessor)
    stack_budget = MAX_STACK_ORDER_INSTANCE if kernel.order_template else MAX_STACK
    if threads > max_threads:
        found.append(f"{threads} threads per block > {max_threads}")
    if kernel.registers * threads > REGISTER_FILE:
        found.append(f"{kernel.registers} registers x {threads} threads = {kernel.registers * threads} > {REGISTER_FILE}")
    if kernel.shared > max_shared:
        found.append(f"static shared memory {kernel.shared} bytes > {max_shared}")
    if kernel.stack > stack_budget:
        found.append(f"stack {kernel.stack} bytes per thread > {stack_budget}")
    known_stores, known_loads = KNOWN_SPILLS.get(kernel.name, (0, 0))
    if kernel.spill_stores > known_stores or kernel.spill_loads > known_loads:
        found.append(f"spills {kernel.spill_stores} bytes stored, {kernel.spill_loads} loaded (not known)")
    return found


def register_use(kernel: Kernel) -> int:
    return kernel.registers * (kernel.threads or 0)


def main() -> int:
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "cuda"))
    kernels, problems = load_kernels(build_dir)
    if not kernels and not problems:
        problems.append(f"no ptxas reports under {build_dir}: build the cuda variant first")
    demangle(kernels)
    ours = [k for k in kernels if k.ours]
    library = len(kernels) - len(ours)

    rows = []
    failures = list(problems)
    for kernel in sorted(ours, key=lambda k: (-k.stack, k.instance, k.target)):
        found = violations_of(kernel)
        rows.append((kernel, "FAIL" if found else "ok"))
        failures.extend(f"{kernel.instance} on {kernel.target}: {v}" for v in found)

    print(f"{'kernel':<48} {'target':<7} {'threads':>7} {'regs':>5} {'regs*thr':>8} {'smem':>6} {'stack':>6} "
          f"{'spill st/ld':>11}  verdict")
    for kernel, verdict in rows:
        threads = "-" if kernel.threads is None else kernel.threads
        print(f"{kernel.instance:<48} {kernel.target:<7} {threads:>7} {kernel.registers:>5} "
              f"{register_use(kernel):>8} {kernel.shared:>6} {kernel.stack:>6} "
              f"{f'{kernel.spill_stores}/{kernel.spill_loads}':>11}  {verdict}")
    targets = sorted({k.target for k in ours})
    for target in targets:
        largest = max((k for k in ours if k.target == target), key=register_use)
        print(f"{target}: largest registers x threads {register_use(largest)} of {REGISTER_FILE} "
              f"({largest.instance})")
    print(f"{len(ours)} kernel instances on {', '.join(targets) or 'no target'}; "
          f"{library} library kernels (Thrust/CUB, bounded by their own launch bounds) not listed")
    for failure in failures:
        print(f"kernel resource violation: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
