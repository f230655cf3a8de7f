#!/usr/bin/env bash
# Sets everything up when needed, then runs the demo on a synthetic room.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
exec "$ROOT/.venv/bin/python" "$ROOT/examples/demo.py" "$@"
