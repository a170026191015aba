#!/usr/bin/env bash
# Sets up, builds and runs the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target veltamc
exec build/release/src/veltamc "$@"
