#!/usr/bin/env python3
"""Checks that every compile of a build rounds a * b + c twice.

Both variants must round alike: nvcc's device code with --fmad=false, and every
host compile (g++ on the C++ units, nvcc's host-compiler passes of the .cu
units, via -Xcompiler) with -ffp-contract=off as the last contraction option
it gets. A host whose compiler targets FMA (every aarch64 host, x86 with
-march=native) would otherwise fuse the host's plans (fold origins, k vectors,
image ranges) where the kernels do not. Fast-math options are refused too.

Reads the build's compile_commands.json; prints each offending compile and
exits 1.

Usage: check_compile_flags.py [BUILD_DIR]   (default: build/cuda)
"""

from __future__ import annotations

import json
import os
import shlex
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FAST_MATH = ("-ffast-math", "-Ofast", "-funsafe-math-optimizations", "--use_fast_math", "-use_fast_math")


def _arguments(entry: dict) -> list[str]:
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def _is_nvcc(arguments: list[str]) -> bool:
    return any(os.path.basename(a) in ("nvcc", "nvcc.exe") for a in arguments)


def _host_compiler_options(arguments: list[str]) -> list[str]:
    """The options nvcc hands to its host compiler, in order: -Xcompiler and
    --compiler-options values, and with -forward-unknown-to-host-compiler the
    contraction options it does not know itself."""
    options: list[str] = []
    names = ("-Xcompiler", "--compiler-options")
    forwards = "-forward-unknown-to-host-compiler" in arguments
    i = 0
    while i < len(arguments):
        argument = arguments[i]
        value = None
        if argument in names and i + 1 < len(arguments):
            value = arguments[i + 1]
            i += 1
        elif forwards and argument.startswith("-ffp-contract="):
            value = argument
        else:
            for name in names:
                if argument.startswith(name + "="):
                    value = argument[len(name) + 1:]
        if value is not None:
            options.extend(part for part in value.split(",") if part)
        i += 1
    return options


def _last_contraction(options: list[str]) -> str | None:
    last = None
    for option in options:
        if option.startswith("-ffp-contract="):
            last = option.split("=", 1)[1]
    return last


def _last_fmad(arguments: list[str]) -> str | None:
    last = None
    for i, argument in enumerate(arguments):
        for name in ("--fmad", "-fmad"):
            if argument.startswith(name + "="):
                last = argument.split("=", 1)[1]
            elif argument == name and i + 1 < len(arguments):
                last = arguments[i + 1]
    return last


def problems_of(entry: dict) -> list[str]:
    """What is wrong with one compile, in words; empty when it is sound."""
    arguments = _arguments(entry)
    found = []
    if _is_nvcc(arguments):
        if _last_fmad(arguments) != "false":
            found.append("device code without --fmad=false")
        host = _host_compiler_options(arguments)
        if _last_contraction(host) != "off":
            found.append("host compiler without -Xcompiler=-ffp-contract=off")
        fast = [a for a in arguments + host if a in FAST_MATH]
    else:
        if _last_contraction(arguments) != "off":
            found.append("no -ffp-contract=off")
        fast = [a for a in arguments if a in FAST_MATH]
    if fast:
        found.append("fast math (" + " ".join(sorted(set(fast))) + ")")
    return found


def main(argv: list[str]) -> int:
    build = argv[1] if len(argv) > 1 else os.path.join(ROOT, "build", "cuda")
    path = os.path.join(build, "compile_commands.json")
    try:
        with open(path, encoding="utf-8") as handle:
            entries = json.load(handle)
    except OSError as error:
        print(f"check_compile_flags: cannot read {path}: {error.strerror}", file=sys.stderr)
        return 1
    if not entries:
        print(f"check_compile_flags: {path} lists no compiles", file=sys.stderr)
        return 1
    failures = 0
    for entry in entries:
        for problem in problems_of(entry):
            print(f"{entry.get('file', '?')}: {problem}")
            failures += 1
    nvcc = sum(_is_nvcc(_arguments(e)) for e in entries)
    if failures:
        print(f"check_compile_flags: {failures} problem(s) in {len(entries)} compiles", file=sys.stderr)
        return 1
    print(f"check_compile_flags: {len(entries)} compiles ({nvcc} by nvcc) round a * b + c twice")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
