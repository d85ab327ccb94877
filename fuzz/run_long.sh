#!/usr/bin/env bash
# Runs every fuzz target for longer than the test command does, by default ten minutes
# each; the corpus kept in build/fuzz/corpus grows from one run to the next.
#
# Usage: fuzz/run_long.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
seconds=${1:-600}
(($#)) && shift
exec bash "$(dirname "$0")/run.sh" "$seconds" "$@"
