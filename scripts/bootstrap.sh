#!/usr/bin/env bash
# Installs what the builds need on a fresh Debian machine: system packages and
# a virtual environment with pybind11, NumPy, SciPy and pytest.
set -euo pipefail
source "$(dirname "$0")/env.sh"

need_apt=()
[ -f /usr/include/boost/context/fiber.hpp ] || need_apt+=(libboost-context-dev)
[ -d /usr/include/gtest ] || need_apt+=(libgtest-dev)
command -v cmake >/dev/null || need_apt+=(cmake)
command -v g++ >/dev/null || need_apt+=(g++)
python3 -c 'import venv, ensurepip' 2>/dev/null || need_apt+=(python3-venv)
if [ ${#need_apt[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi

[ -x "$PY" ] || python3 -m venv "$VENV"
"$PY" -m pip install -q --disable-pip-version-check -r "$ROOT/scripts/requirements.txt"
