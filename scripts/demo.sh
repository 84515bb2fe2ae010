#!/usr/bin/env bash
# Creates a demo installation under the build folder through the management
# library's own exports, then reads, changes and saves settings with apictl,
# and ends with the main delivery job: a remote mailbox downloaded into a
# demo mailbox through the virus scan and the anti-spam check.
set -euo pipefail
build=${1:-build}
demo="$(cd "$build" && pwd)/demo"
apictl="$build/tools/apictl"
rm -rf "$demo"

# Python loading the build's own libraries through ctypes: in a sanitizer
# build the runtime must come first (MAILSUITE_PYTHON_PRELOAD names it).
python_ours=(python3)
if [[ -n "${MAILSUITE_PYTHON_PRELOAD:-}" ]]; then
  python_ours=(env "LD_PRELOAD=$MAILSUITE_PYTHON_PRELOAD" ASAN_OPTIONS=detect_leaks=0 python3)
fi

step() { printf '\n== %s\n' "$*"; }

# Every value read back is compared with what was written; the demo's last
# line says whether all of them matched.
readbacks=0
mismatches=()
readback() {  # WHAT GOT WANT
  readbacks=$((readbacks + 1))
  if [[ "$2" != "$3" ]]; then
    mismatches+=("$1 (got '$2', want '$3')")
    echo "  $1: got '$2', want '$3': THEY DIFFER"
  fi
}

step "a new installation in $demo"
"$apictl" --install "$demo" create

step "settings as loaded (server name, SMTP port, mail folder, interface version)"
"$apictl" --install "$demo" get-setting 11 get-setting 27 get-setting 23 get-setting 4096

step "change the server name and the SMTP port, then save"
"$apictl" --install "$demo" set-setting 11 mail.demo.example set-setting 27 2525 save

step "read back by a new process"
got=$("$apictl" --install "$demo" get-setting ServerName get-setting SMTPPort)
echo "$got"
readback "server name" "$(sed -n 1p <<<"$got")" 'setting 11 = "mail.demo.example"'
readback "SMTP port" "$(sed -n 2p <<<"$got")" 'setting 27 = 2525'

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

step "accounts: three users in example.com, one in second.example, then the lists"
"$apictl" --install "$demo" accounts add example.com "john;j.doe" "Secret-1" \
  accounts add example.com ann "Secret-2" accounts add example.com bob "Secret-3" \
  accounts add second.example "postmaster;abuse" "Secret-4" \
  accounts list example.com accounts list second.example

step "an alias that another account has is refused"
"$apictl" --install "$demo" accounts add example.com "new;J.DOE" "Secret-5" || true

step "change john's full name (setting 2) and limit his mailbox (39, 40); read back by a new process"
"$apictl" --install "$demo" accounts set example.com john 2 "John Doe" \
  accounts set example.com john 40 10240 accounts set example.com john 39 1
"$apictl" --install "$demo" accounts show example.com j.doe | sed -n 1,20p
readback "john's mailbox limit" "$("$apictl" --install "$demo" accounts quota example.com john)" \
  "quota john@example.com: 10240 KB"

step "accounts: a query selects accounts by their settings"
"$apictl" --install "$demo" accounts find example.com "(u_fullname like 'john%') or (u_aliases = 'ann')" \
  accounts find example.com "u_limitmailboxsize = 1"

step "delete bob with his mailbox, then list again"
mkdir -p "$demo/mail/example.com/bob" && echo "Subject: hi" > "$demo/mail/example.com/bob/1.eml"
"$apictl" --install "$demo" accounts delete example.com bob accounts list example.com
[[ -e "$demo/mail/example.com/bob" ]] && gone=no || gone=yes
echo "  bob's mailbox is gone: $gone"
readback "bob's mailbox gone" "$gone" yes

step "example.com's users.cfg, read by the independent reader"
python3 "$(dirname "$0")/../tests/account_layout.py" decode "$demo/config/example.com/users.cfg" | python3 -c '
import json, sys
kinds = {0: "user", 1: "mailing list", 2: "executable", 3: "notification", 4: "route", 5: "catalog"}
d = json.load(sys.stdin)
print("  %d record(s) of 2848 bytes" % len(d["records"]))
for r in d["records"]:
    f = r["fields"]
    line = "  %d  %-12s aliases %-12r name %r" % (r["index"], kinds.get(r["kind"], "?"), f["Aliases"], f["Name"])
    if r["kind"] == 0:
        line += "  mailbox %r in %r, size limit %s" % (f["Mailbox"], f["MailboxFolder"],
            "%d KB" % f["LimitMailboxSizeValue"] if f["LimitMailboxSize"] else "none")
    print(line)
'

step "back the configuration up into a package (a quoted date format in its name), list it, restore it into a new installation"
mkdir -p "$demo/backups"
"$apictl" --install "$demo" backup "$demo/backups/config-\"yyyymmdd\".pkg"
package=$(ls "$demo"/backups/config-*.pkg)
"$apictl" package-list "$package"
"$apictl" --install "$demo-restored" create restore "$package"
# The lock file is the installation's own (a backup leaves it out).
if diff -rq --exclude=config.lock "$demo/config" "$demo-restored/config" >/dev/null; then same=yes; else same=no; fi
echo "  the restored configuration is the same, file for file (but the lock file): $same"
readback "restored configuration" "$same" yes
rm -rf "$demo-restored"

step "automation objects: register the library's classes in a registry file of the demo"
# The registrations go into the demo's own registry file, never the machine's.
export MAILSUITE_REGISTRY="$demo/registry.ini"
"$apictl" --install "$demo" com register
grep -A1 '^\[HKEY_CLASSES_ROOT\\ZorlaCOM.APIObject\\CLSID\]' "$MAILSUITE_REGISTRY" | sed 's/^/  /'

step "the typical road by name: APIObject.OpenDomain -> NewAccount -> SetProperty -> Save"
"$apictl" --install "$demo" com call ZorlaCOM.APIObject \
  .OpenDomain second.example .NewAccount mary \
  .SetProperty u_Password "Secret-6" .SetProperty u_FullName "Mary Major" \
  .SetProperty u_LimitMailboxSizeValue 20480 .SetProperty u_LimitMailboxSize true \
  .Save ?LastErr ?EmailAddress

step "a misspelled property name fails with the HRESULT, the description and the source"
"$apictl" --install "$demo" com call ZorlaCOM.APIObject .OpenDomain second.example \
  .OpenAccount mary .GetProperty u_FulName || true

step "second.example's users.cfg, read by the independent reader"
python3 "$(dirname "$0")/../tests/account_layout.py" decode "$demo/config/second.example/users.cfg" | python3 -c '
import json, sys
for r in json.load(sys.stdin)["records"]:
    f = r["fields"]
    print("  %d  aliases %-18r name %-16r size limit %s" % (r["index"], f["Aliases"], f["Name"].split(";")[0],
          "%d KB" % f["LimitMailboxSizeValue"] if f["LimitMailboxSize"] else "none"))
'

step "the same objects from Python through libcomrt.so (ctypes)"
# A program without --install finds the installation as on a real machine:
# through the registry's InstallDir.
printf '[HKEY_LOCAL_MACHINE\\Software\\Quillmore\\Brakmont MailServer]\r\nInstallDir=%s/\r\n' "$demo" \
  >> "$MAILSUITE_REGISTRY"
"${python_ours[@]}" - "$build/platform/libcomrt.so" <<'PY'
import ctypes, sys
class V(ctypes.Structure):
    _fields_ = [("vt", ctypes.c_int32), ("i4", ctypes.c_int32), ("r8", ctypes.c_double),
                ("text", ctypes.c_char_p), ("text_len", ctypes.c_int32), ("obj", ctypes.c_void_p)]
rt = ctypes.CDLL(sys.argv[1])
rt.ComCall.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(V), ctypes.c_int32,
                       ctypes.POINTER(V)]
api = ctypes.c_void_p()
assert rt.ComCreateObject(b"ZorlaCOM.APIObject", ctypes.byref(api)) == 0
r = V()
rt.ComCall(api, b"GetDomainCount", 1, None, 0, ctypes.byref(r))
print("  APIObject.GetDomainCount() =", r.i4)
arg = V(vt=3, i4=1)
rt.ComCall(api, b"GetDomain", 1, ctypes.byref(arg), 1, ctypes.byref(r))
print("  APIObject.GetDomain(1) =", r.text[:r.text_len].decode())
rt.ComValueClear(ctypes.byref(r))
rt.ComRelease(api)
PY

step "remote accounts: add two, give the first a schedule of two items, change the second, list them"
"$apictl" --install "$demo" remote add "backup box" john "Secret-7" remote add "old isp" j.doe "Secret-8" \
  remote schedule-add 0 3600 remote schedule-add 0 64800 remote set 1 240 14 remote list

step "a schedule of the settings: an item at noon, saved and shown"
"$apictl" --install "$demo" schedule add 149 43200 save schedule show 149

step "remote.cfg, read by the independent reader (the passwords are not printed)"
python3 "$(dirname "$0")/../tests/remote_reader.py" decode "$demo/config/remote.cfg" | python3 -c '
import json, sys
for r in json.load(sys.stdin)["records"]:
    f, s = r["fields"], r["schedule"]
    times = ["%02d:%02d" % (i["seconds"] // 3600, i["seconds"] // 60 % 60) for i in s["items"]]
    print("  %d  %-12r user %-8r local domain %-14r delete after %d days, schedule %s" % (
        r["index"], f["AccountName"], f["RemoteUser"], f["LocalDomain"], f["DeleteAfterDays"], times))'

step "the same through the objects: RemoteAccountObject -> GetSchedule -> ScheduleObject"
"$apictl" --install "$demo" com call ZorlaCOM.RemoteAccountObject .Open 0 .GetProperty ra_AccountName \
  .GetSchedule ra_AccountSchedule ?Count .Select 1 .GetProperty sch_TimeOfDay
"$apictl" --install "$demo" com call ZorlaCOM.RemoteAccountObject .DeleteIndex 1 .Count

step "storage mode 2: the accounts of a database through db.so (SQLite, the file accounts.db of the installation)"
install -m 0755 "$build/dbstore/db.so" "$demo/db.so"
"$apictl" --install "$demo" com call ZorlaCOM.APIObject .CheckDBConnection accounts.db .CreateTables 0 accounts.db
"$apictl" --install "$demo" set-setting 117 2 save
"$apictl" --install "$demo" domain add db.example \
  accounts add db.example "carol;c.king" "Secret-9" accounts add db.example dave "Secret-10" \
  accounts add db.example "erin;C.KING" "Secret-11" || true
"$apictl" --install "$demo" accounts list db.example accounts find db.example "u_aliases like 'c%'"
"$apictl" --install "$demo" accounts delete db.example dave accounts list db.example

step "the database, read with Python's sqlite3"
python3 - "$demo/accounts.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
for name, ip in db.execute("SELECT name, ip FROM ms_domains ORDER BY pos"):
    print("  domain %-16s binding %r" % (name.decode(), ip.decode()))
for domain, pos, record in db.execute("SELECT domain, pos, record FROM ms_users ORDER BY domain, pos"):
    aliases = record[261:261 + record[260]].decode()
    print("  %s #%d  aliases %-16s (%d bytes)" % (domain.decode(), pos, aliases, len(record)))
PY

step "back to the file store"
"$apictl" --install "$demo" set-setting 117 0 save accounts list example.com

step "the main delivery job: a remote mailbox downloaded into ann's mailbox, every message virus-scanned and spam-checked"
# Three messages on a small POP3 server of the demo (scripts/demo_pop3.py):
# one plain, one the rule below scores as spam, one a scanner refuses.
box="$demo/demo-pop3"
mkdir -p "$box"
printf '%s\r\n' "From: Carol <carol@remote.example>" "To: ann@example.com" "Subject: minutes of the meeting" \
  "Message-Id: <minutes@remote.example>" "" "The minutes are below." >"$box/1-minutes.eml"
printf '%s\r\n' "From: Prize Office <win@remote.example>" "To: ann@example.com" "Subject: you are a winner" \
  "Message-Id: <lottery@remote.example>" "" "You won the lottery: send your bank details." >"$box/2-lottery.eml"
printf '%s\r\n' "From: Dave <dave@remote.example>" "To: ann@example.com" "Subject: the invoice" \
  "Message-Id: <invoice@remote.example>" "MIME-Version: 1.0" 'Content-Type: multipart/mixed; boundary="b"' "" \
  "--b" "Content-Type: text/plain" "" "The invoice is attached." "--b" \
  'Content-Type: application/octet-stream; name="invoice.doc"' \
  'Content-Disposition: attachment; filename="invoice.doc"' "" "DEMO-VIRUS-MARKER" "--b--" >"$box/3-invoice.eml"
# A rule file where the installation's anti-spam engine reads its rules
# (spam/rules/, beside spam.dat), and a scanner script: exit code 1 means
# infected, for a file that holds the demo's marker.
mkdir -p "$demo/spam/rules"
printf 'body DEMO_LOTTERY /lottery/i\ndescribe DEMO_LOTTERY Talks of a lottery\nscore DEMO_LOTTERY 5\n' \
  >"$demo/spam/rules/local.cf"
printf '#!/bin/sh\nif grep -q DEMO-VIRUS-MARKER "$1"; then exit 1; fi\nexit 0\n' >"$demo/scan-demo.sh"
chmod 755 "$demo/scan-demo.sh"
echo "  spam/rules/local.cf:"; sed 's/^/    /' "$demo/spam/rules/local.cf"
# The remote account, its messages for ann; every anti-spam check logged (351).
index=$("$apictl" --install "$demo" remote add "demo box" demo "Secret-12" | sed -n 's/.*: index \([0-9]*\)$/\1/p')
"$apictl" --install "$demo" remote set "$index" 225 ann@example.com set-setting 351 1 save >/dev/null
python3 "$(dirname "$0")/demo_pop3.py" demo "Secret-12" "$box"/*.eml >"$box/server.out" &
server=$!
for _ in $(seq 100); do grep -q '^port ' "$box/server.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^port //p' "$box/server.out")
# The line counts the messages delivered, refused by the checks and left on
# the server; the read-backs below show each in the mailbox, the anti-virus
# log and the server's report.
line=$("$apictl" --install "$demo" download "$index" "127.0.0.1:$port" pop3 --spam --scanner "$demo/scan-demo.sh" 1) || true
echo "$line"
wait "$server" || true
sed -n '2,$p' "$box/server.out"

step "read back: ann's mailbox (the delivered messages, the spam tagged in its subject; the refused one not there)"
find "$demo/mail/example.com/ann" -type f \( -name '*.tmp' -o -name '*.imap' \) | sort | while read -r f; do
  printf '  %s: %s\n' "${f#"$demo"/}" "$(grep -m1 '^Subject:' "$f" | tr -d '\r')"
done

step "read back: the anti-spam log (one line per check) and the anti-virus log (the refused message's virus)"
cat "$demo"/logs/antispam/* 2>/dev/null | tr -d '\r' | sed 's/^/  /'
cat "$demo"/logs/antivirus/* 2>/dev/null | tr -d '\r' | grep -v '^$' | sed 's/^/  /'

step "the download line against the read-backs"
count() { sed -n "s/.* \([0-9][0-9]*\) $1.*/\1/p" <<<"$line"; }
in_mailbox=$(find "$demo/mail/example.com/ann" -type f \( -name '*.tmp' -o -name '*.imap' \) | wc -l)
in_av_log=$(cat "$demo"/logs/antivirus/* 2>/dev/null | grep -c "Virus '" || true)
on_server=$(grep -c ': still on the server' "$box/server.out" || true)
agree() {
  [[ "$2" == "$3" ]] && echo "  $1: $2 in the line, $3 $4" || echo "  $1: $2 in the line, but $3 $4: THEY DIFFER"
  readback "$1" "$2" "$3"
}
agree delivered "$(count delivered)" "$in_mailbox" "in ann's mailbox"
agree refused "$(count refused)" "$in_av_log" "in the anti-virus log"
agree "left on the server" "$(count left)" "$on_server" "in the server's report"

echo
if [[ ${#mismatches[@]} -eq 0 ]]; then
  echo "demo finished: all $readbacks read-backs matched what was written"
else
  echo "demo finished: ${#mismatches[@]} of $readbacks read-backs did not match: ${mismatches[*]}"
  exit 1
fi
