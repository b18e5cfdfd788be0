#!/usr/bin/env python3
"""Checks every kernel of the cuda build against the limits of a real device.

The stand-in runs kernels on the CPU, so it cannot show what only a GPU would:
a launch that needs more registers than a multiprocessor has, too much static
shared memory, or a per-thread stack the driver must reserve for every resident
thread of every multiprocessor at the first launch. This script reads ptxas's
own report (-Xptxas -v, kept per object by scripts/nvcc_resource_report.sh) for
every target of the build and fails with the kernel, the target and the figure
when one is over its budget.

Threads per block come from the launches in cuda/: the block argument of each
launch_checked call, resolved through the named constants it uses.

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

# One multiprocessor's register file of every supported target (7.5 to 9.0).
REGISTER_FILE = 65536
MAX_THREADS_PER_BLOCK = 1024
# Static shared memory a block may declare without an opt-in.
MAX_STATIC_SHARED = 48 * 1024
# The driver reserves stack x resident threads x multiprocessors at the first
# launch of a kernel: 4 KiB is about 0.9 GiB on a 132-multiprocessor device.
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


def split_arguments(text: str, start: int) -> list[str]:
    """The top-level arguments of the call whose '(' ends just before start."""
    arguments, current, depth, i = [], "", 1, start
    while depth and i < len(text):
        c = text[i]
        i += 1
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                break
        if c == "," and depth == 1:
            arguments.append(current)
            current = ""
            continue
        current += c
    arguments.append(current)
    return [" ".join(a.split()) for a in arguments]


def named_constants(sources: list[str]) -> dict[str, str]:
    constants = {}
    for source in sources:
        for m in re.finditer(r"constexpr\s+(?:unsigned\s+|std::)?\w+\s+(\w+)\s*=\s*([^;]+);", source):
            constants[m.group(1)] = m.group(2)
    return constants


def evaluate(expression: str, constants: dict[str, str], depth: int = 0) -> int | None:
    if depth > 8:
        return None
    tokens = re.findall(r"[A-Za-z_]\w*|\d+|\S", expression)
    resolved = []
    for token in tokens:
        if re.fullmatch(r"[A-Za-z_]\w*", token):
            if token not in constants:
                return None
            value = evaluate(constants[token], constants, depth + 1)
            if value is None:
                return None
            resolved.append(str(value))
        elif re.fullmatch(r"\d+|[-+*/()]", token):
            resolved.append(token)
        else:
            return None
    try:
        return int(eval("".join(resolved).replace("/", "//"), {"__builtins__": {}}))
    except (SyntaxError, ZeroDivisionError, TypeError):
        return None


def block_threads(expression: str, file_text: str, constants: dict[str, str]) -> int | None:
    """Threads of a block argument: dim3(x[, y[, z]]) or a dim3 variable of the file."""
    m = re.fullmatch(r"dim3\((.*)\)", expression)
    if m is None and re.fullmatch(r"\w+", expression):
        declaration = re.search(r"dim3\s+" + expression + r"\s*[({]([^;]*)[)}]\s*;", file_text)
        m = declaration
    if m is None:
        return None
    total = 1
    for part in split_arguments(m.group(1) + ")", 0):
        value = evaluate(part, constants)
        if value is None:
            return None
        total *= value
    return total


def launch_blocks() -> dict[str, int]:
    """Largest threads per block of each kernel over its launches in cuda/."""
    paths = sorted(glob.glob(os.path.join(ROOT, "cuda", "*", "*")))
    texts = {p: open(p, encoding="utf-8").read() for p in paths if p.endswith((".cu", ".cuh", ".h", ".cpp"))}
    constants = named_constants(list(texts.values()))
    blocks: dict[str, int] = {}
    for path, text in texts.items():
        for m in re.finditer(r"\blaunch_checked\s*\(", text):
            arguments = split_arguments(text, m.end())
            if len(arguments) < 4:
                continue
            kernel = arguments[1].split("<", 1)[0].strip()
            threads = block_threads(arguments[3], text, constants)
            if threads is not None:
                blocks[kernel] = max(blocks.get(kernel, 0), threads)
    return blocks


def load_kernels(build_dir: str) -> tuple[list[Kernel], list[str]]:
    problems = []
    kernels: list[Kernel] = []
    reports = sorted(glob.glob(os.path.join(build_dir, "**", "*.o.ptxas"), recursive=True))
    for report in reports:
        obj = report[: -len(".ptxas")]
        if not os.path.exists(obj):
            continue
        if os.path.getmtime(obj) > os.path.getmtime(report):
            problems.append(f"{os.path.relpath(report, build_dir)}: older than its object, rebuild the unit")
            continue
        kernels.extend(parse_report(open(report, encoding="utf-8").read()))
    return kernels, problems


def violations_of(kernel: Kernel, threads: int) -> list[str]:
    found = []
    stack_budget = MAX_STACK_ORDER_INSTANCE if kernel.order_template else MAX_STACK
    if threads > MAX_THREADS_PER_BLOCK:
        found.append(f"{threads} threads per block > {MAX_THREADS_PER_BLOCK}")
    if kernel.registers * threads > REGISTER_FILE:
        found.append(f"{kernel.registers} registers x {threads} threads = {kernel.registers * threads} > {REGISTER_FILE}")
    if kernel.shared > MAX_STATIC_SHARED:
        found.append(f"static shared memory {kernel.shared} bytes > {MAX_STATIC_SHARED}")
    if kernel.stack > stack_budget:
        found.append(f"stack {kernel.stack} bytes per thread > {stack_budget}")
    known_stores, known_loads = KNOWN_SPILLS.get(kernel.name, (0, 0))
    if kernel.spill_stores > known_stores or kernel.spill_loads > known_loads:
        found.append(f"spills {kernel.spill_stores} bytes stored, {kernel.spill_loads} loaded (not known)")
    return found


def main() -> int:
    build_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "cuda"))
    kernels, problems = load_kernels(build_dir)
    if not kernels and not problems:
        problems.append(f"no ptxas reports under {build_dir}: build the cuda variant first")
    demangle(kernels)
    ours = [k for k in kernels if k.ours]
    library = len(kernels) - len(ours)
    blocks = launch_blocks()

    rows = []
    failures = list(problems)
    for kernel in sorted(ours, key=lambda k: (-k.stack, k.instance, k.target)):
        threads = blocks.get(kernel.name)
        note = ""
        if threads is None:
            # No launch found: judge it at the device's largest block.
            threads, note = MAX_THREADS_PER_BLOCK, " (no launch found; judged at 1024 threads)"
        found = violations_of(kernel, threads)
        rows.append((kernel, threads, "FAIL" if found else "ok", note))
        failures.extend(f"{kernel.instance} on {kernel.target}: {v}{note}" for v in found)

    print(f"{'kernel':<48} {'target':<7} {'threads':>7} {'regs':>5} {'regs*thr':>8} {'smem':>6} {'stack':>6} "
          f"{'spill st/ld':>11}  verdict")
    for kernel, threads, verdict, note in rows:
        print(f"{kernel.instance:<48} {kernel.target:<7} {threads:>7} {kernel.registers:>5} "
              f"{kernel.registers * threads:>8} {kernel.shared:>6} {kernel.stack:>6} "
              f"{f'{kernel.spill_stores}/{kernel.spill_loads}':>11}  {verdict}{note}")
    targets = sorted({k.target for k in ours})
    print(f"{len(ours)} kernel instances on {', '.join(targets) or 'no target'}; "
          f"{library} library kernels (Thrust/CUB, bounded by their own launch bounds) not listed")
    for failure in failures:
        print(f"kernel resource violation: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
