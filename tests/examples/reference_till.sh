#!/usr/bin/env bash
# Runs examples/reference_till.py against a real server (see run_example.sh).
# Usage: reference_till.sh ZVSERVER SOURCE_DIR
exec bash "$(dirname "${BASH_SOURCE[0]}")/run_example.sh" "$1" "$2" reference_till.py
