#!/bin/sh
# The launcher of the source distribution: the desktop shell runs it (with
# VELTRIN_NO_BROWSER=1) to start the back end and the web pages from this
# checkout; from a terminal it does the same as `./veltrin run`.
ROOT="$(cd "$(dirname "$0")" && pwd)"
exec bash "$ROOT/veltrin" run "$@"
