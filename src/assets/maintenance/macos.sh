#!/bin/bash
# This build of Kestrive supports the Codex maintenance runs on Windows only.
echo "macOS maintenance is not supported by this build." >&2
exit 1
