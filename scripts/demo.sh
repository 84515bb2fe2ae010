#!/usr/bin/env bash
# Runs the management library's host tool on a demo installation under the
# build folder.
set -euo pipefail
build=${1:-build}
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/config"
echo "demo installation: $demo"
"$build/tools/apictl" --help
