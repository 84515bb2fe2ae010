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

step "add two domains, give the second its addresses and an administrator, then list them"
"$apictl" --install "$demo" domain add example.com domain add Second.Example \
  domain bind second.example "192.0.2.10;192.0.2.11" \
  domain set second.example 5 postmaster@second.example domain list

step "one domain's record, read back by a new process"
"$apictl" --install "$demo" domain show second.example

step "the domain files, read by the independent reader"
python3 "$(dirname "$0")/../tests/domain_reader.py" dump "$demo" | python3 -c '
import json, sys
d = json.load(sys.stdin)
print("  domains.cfg: %d entries of 96 bytes, count %d in settings.cfg" % (d["table_bytes"] // 96, d["count"]))
for e in d["domains"]:
    print("  %-16s address %-15s bind.dat %-24s administrator %r" % (
        e["name"], e["address"], ";".join(e["bind"] or []) or "-", (e["record"] or {}).get("5")))
'
