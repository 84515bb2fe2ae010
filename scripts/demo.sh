#!/usr/bin/env bash
# Creates a demo installation under the build folder through the management
# library's own exports, then reads, changes and saves settings with apictl.
set -euo pipefail
build=${1:-build}
demo="$(cd "$build" && pwd)/demo"
apictl="$build/tools/apictl"
rm -rf "$demo"

step() { printf '\n== %s\n' "$*"; }

step "a new installation in $demo"
"$apictl" --install "$demo" create

step "settings as loaded (server name, SMTP port, mail folder, interface version)"
"$apictl" --install "$demo" get-setting 11 get-setting 27 get-setting 23 get-setting 4096

step "change the server name and the SMTP port, then save"
"$apictl" --install "$demo" set-setting 11 mail.demo.example set-setting 27 2525 save

step "read back by a new process"
"$apictl" --install "$demo" get-setting 11 get-setting 27

step "the stored file, read by the independent reader"
python3 "$(dirname "$0")/../tests/settings_reader.py" dump "$demo/config/settings.cfg" | python3 -c '
import json, sys
fields = json.load(sys.stdin)
print("  id 11 (server name):", bytes.fromhex(fields["11"]).decode())
print("  id 27 (SMTP port):  ", fields["27"])
print("  id 23 (mail folder):", bytes.fromhex(fields["23"]).decode())
'
ls -l "$demo/config"
