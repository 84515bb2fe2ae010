// apictl_commands.cpp - the command table, help, manual page and output
// helpers.
#include "tools/apictl_commands.h"

#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/ascii.h"

namespace apictl {
namespace {

using R = Runs;

// The table. Keep the help in the words an administrator uses; every row
// has an example that works on a fresh installation made by `create`.
constexpr Command kCommands[] = {
    {"create", "", "", "make DIR a new installation and load it",
     "Makes the installation folder DIR (given with --install) and its config/ folder, closed to other\n"
     "users (mode 0750), writes config/settings.cfg with the built-in settings and loads it.",
     "apictl --install /srv/mailsuite create", R::kLibrary},
    {"init", "", "", "load the configuration of DIR (or of the registry's folder)",
     "Loads the configuration again; prints \"init: ok\" or why it could not be loaded.",
     "apictl --install /srv/mailsuite init", R::kLibrary},
    {"get-setting", "", "[--value] SETTING", "print a global setting",
     "Prints one global setting, named by its id or its name in any letter case (`apictl settings\n"
     "global` lists them), as \"setting ID = VALUE\". Texts are quoted, blocks shown as bytes. With\n"
     "--value (before or after SETTING) the value alone: a text as it is, a block in hexadecimal.\n"
     "The value is the one in force. For a setting that path.dat replaces at every load (ServerName,\n"
     "line 10; HostNames, line 9) a line on stderr says what settings.cfg holds, what is in force\n"
     "and why; in JSON the members \"stored\", \"in_force\" and \"replaced_by\".",
     "apictl --install /srv/mailsuite get-setting --value SMTPPort", R::kLibrary, true},
    {"set-setting", "", "SETTING VALUE", "change a global setting in memory (\"save\" writes it)",
     "Changes one global setting, named by id or name. The value is checked against the setting's\n"
     "kind and range first (numbers in range and without units, true/false, texts no longer than the\n"
     "field); a bad value is an error (exit status 2) and nothing is changed. The change is in memory:\n"
     "\"save\" (or \"done\") on the same line stores it; a line that ends without says so on stderr.\n"
     "A setting that path.dat replaces at every load (ServerName, HostNames) is stored all the same,\n"
     "but not in force while that line is set: stderr says so. NodeText is path.dat's own line 3 and\n"
     "InstallFolder the folder loaded: neither is stored.",
     "apictl --install /srv/mailsuite set-setting SMTPPort 2525 save", R::kLibrary},
    {"save", "", "", "write the settings and tell the components to reload",
     "Writes config/settings.cfg and config/domains.cfg and tells the running components to reload;\n"
     "prints \"save: ok\" once both files are written, and how many components were told on stderr.\n"
     "When nothing could be stored (a read-only file system, a full disk, a file size limit) it exits\n"
     "with status 1 and the system's reason; the stored files keep what they held. For each setting\n"
     "that path.dat replaces at every load, stderr says what was stored and what is in force.",
     "apictl --install /srv/mailsuite set-setting ServerName mail.example.com save", R::kLibrary},
    {"update", "", "", "tell the components to reload their configuration", "Sends the reload notice.",
     "apictl --install /srv/mailsuite update", R::kLibrary},
    {"reload", "", "", "tell the Control component to reload the services", "Sends the services reload notice.",
     "apictl --install /srv/mailsuite reload", R::kLibrary},
    {"done", "", "", "save unsaved changes and release the library",
     "Releases the library; changes not yet saved are written first. Exit status 1 with the\n"
     "system's reason when they could not be stored.",
     "apictl --install /srv/mailsuite set-setting SMTPPort 25 done", R::kLibrary},
    {"settings", "", "[global|domain|account|remote|schedule] [--values|--changed|--defaults [RECORD]]",
     "list the settings of a record: names, or values",
     "Without an option lists the settings apictl knows by name, from the record field tables: id,\n"
     "name and the kind of value with its range (no installation needed). Without a word, the global\n"
     "settings. Names work in any letter case wherever a setting is named; the prefixes u_, ra_ and\n"
     "sch_ of the constants files may be given. With the installation:\n"
     "  --values    every setting with its value\n"
     "  --changed   only those that differ from the default, with the default (postconf -n); a\n"
     "              setting that path.dat replaces says what is stored and in force, and why\n"
     "  --defaults  the defaults: a new installation's built-in settings, a new domain's, account's\n"
     "              (of KIND, default user) or remote account's record\n"
     "RECORD names the record: domain NAME, account DOMAIN ALIAS, remote INDEX (global: none).\n"
     "Passwords show as (hidden), and so does the password inside a database connection text\n"
     "(DatabaseConnection, LogDatabase): the rest of the text shows; in JSON a password is null and\n"
     "a row that leaves one out says \"hidden\": true. Figures read live (engines, spam database,\n"
     "migration) and the whole record as a text are left out. The count is on stderr.",
     "apictl --install /srv/mailsuite settings global --changed", R::kLibrary, true},

    {"domain", "list", "", "list the domains: index, name and bound addresses",
     "Prints one line per domain (index, name, the addresses it is bound to) and the count on stderr.",
     "apictl --install /srv/mailsuite domain list", R::kLibrary, true},
    {"domain", "add", "NAME", "add a domain (its record from \"default.ini\" when that is on)",
     "Adds the domain NAME. Refused names and domains that exist already are errors with the reason.",
     "apictl --install /srv/mailsuite domain add example.com", R::kLibrary},
    {"domain", "show", "NAME", "print every setting of the domain's record",
     "Prints the domain's index and bindings and one line per setting: id, name, value.",
     "apictl --install /srv/mailsuite domain show example.com", R::kLibrary, true},
    {"domain", "set", "NAME SETTING VALUE", "change one setting of the domain's record and save it",
     "SETTING is an id or a name as \"domain show\" prints it. The value is checked first; a bad value\n"
     "or an unknown domain is an error and nothing is written.",
     "apictl --install /srv/mailsuite domain set example.com DomainMaxMessageSize 10240", R::kLibrary},
    {"domain", "rename", "OLD NEW", "rename a domain", "Renames the domain OLD to NEW.",
     "apictl --install /srv/mailsuite domain rename example.com example.org", R::kLibrary},
    {"domain", "delete", "NAME", "delete a domain with its configuration and mail folders",
     "Deletes the domain with its accounts and mail.", "apictl --install /srv/mailsuite domain delete example.org",
     R::kLibrary},
    {"domain", "bindings", "NAME", "print the addresses the domain is bound to", "Prints the domain's addresses.",
     "apictl --install /srv/mailsuite domain bindings example.com", R::kLibrary, true},
    {"domain", "bind", "NAME LIST", "bind the domain to a \";\" list of IP addresses (\"\" removes)",
     "Every item must be an IPv4 or IPv6 address; otherwise nothing is changed (exit status 2).",
     "apictl --install /srv/mailsuite domain bind example.com \"192.0.2.10;2001:db8::10\"", R::kLibrary},

    {"accounts", "list", "DOMAIN", "list the domain's accounts: index, kind and aliases",
     "One line per account: index, kind and aliases; the count on stderr.",
     "apictl --install /srv/mailsuite accounts list example.com", R::kLibrary, true},
    {"accounts", "add", "[--kind KIND] DOMAIN ALIASES [PASSWORD|-]", "add an account (\";\" list of aliases)",
     "Adds an account, a user unless KIND says: user, list, listserver, executable, notification,\n"
     "route or catalog (the kind of an existing account cannot be changed; set its settings with\n"
     "\"accounts set\"). A user's password: give \"-\" (or nothing) to read it from stdin, or from a\n"
     "prompt on a terminal: a password on the command line is seen by every user of the machine (it\n"
     "is still taken, for old scripts); other kinds have none. Each alias is a local part (letters,\n"
     "digits, . - _ + and the other RFC 5322 characters, dots not first, last or doubled, no \"/\",\n"
     "at most 64 bytes) or a group \"[name]\" after the first; the list holds at most 255 bytes. A\n"
     "group routes to the account the mail for every address of the domain that the group holds\n"
     "(`groups add oldnames a.old@example.com`: mail to a.old@example.com); a group not in\n"
     "groups.dat is warned of on stderr, and the list is stored as given. A name not allowed is an\n"
     "error (status 2) before anything is written; an alias in use or an unknown domain exits 1.",
     "printf 'Secret-1\\n' | apictl --install /srv/mailsuite accounts add example.com \"john;j.doe\" -", R::kLibrary},
    {"accounts", "alias", "add|remove DOMAIN ALIAS NAME", "add or remove one alias of an account",
     "Adds NAME to the aliases of the account ALIAS (the name rule of \"accounts add\"; it must be\n"
     "free in the domain, and the list stays within 255 bytes), or removes it (never the last one).\n"
     "NAME may be a group \"[name]\" of groups.dat: the account then gets the mail for the addresses\n"
     "of the domain the group holds (a group not in groups.dat is warned of; the alias is added).",
     "apictl --install /srv/mailsuite accounts alias add example.com john jd", R::kLibrary},
    {"accounts", "find", "DOMAIN QUERY", "list the accounts the query selects",
     "QUERY is the account query language, e.g. \"(u_forwardonly = 1) and (u_fullname like 'j%')\":\n"
     "account settings named with u_ (`apictl settings account`). A query that names no setting or\n"
     "cannot be read is an error (status 2), never \"0 match\". The count is on stderr.",
     "apictl --install /srv/mailsuite accounts find example.com \"u_aliases like 'j%'\"", R::kLibrary, true},
    {"accounts", "show", "DOMAIN ALIAS [SETTING ...]", "print the account's settings (secrets hidden)",
     "Prints every setting of the account's record for its kind; passwords are shown as \"(hidden)\"\n"
     "unless named: with SETTING names or ids only those are printed, secrets included.",
     "apictl --install /srv/mailsuite accounts show example.com john ForwardTo Password", R::kLibrary, true},
    {"accounts", "set", "DOMAIN ALIAS SETTING VALUE", "change one setting of the account and save it",
     "SETTING is an id or a name as \"accounts show\" prints it (any letter case, u_ prefix allowed).\n"
     "It must belong to the account's kind, and the value must fit its kind and range; otherwise\n"
     "nothing is written. Use \"accounts passwd\" for the password.",
     "apictl --install /srv/mailsuite accounts set example.com john LimitMailboxSizeValue 10240", R::kLibrary},
    {"accounts", "passwd", "DOMAIN ALIAS", "set the account's password (read from stdin or a prompt)",
     "Reads the new password from a prompt on a terminal (asked twice), or its first line from stdin;\n"
     "never from the command line. An empty password is refused.",
     "printf 'New-Secret-2\\n' | apictl --install /srv/mailsuite accounts passwd example.com john", R::kLibrary},
    {"accounts", "quota", "DOMAIN ALIAS [SIZE|off]", "show or set the account's mailbox size limit",
     "Without SIZE prints the limit (\"off\" or the size in KB). SIZE is a number of KB, or with the\n"
     "unit K, M or G (10M = 10240 KB); \"off\" removes the limit.",
     "apictl --install /srv/mailsuite accounts quota example.com john 50M", R::kLibrary, true},
    {"accounts", "delete", "DOMAIN ALIAS", "delete the account with its mailbox", "Deletes the account.",
     "apictl --install /srv/mailsuite accounts delete example.com john", R::kLibrary},
    {"accounts", "stat", "FROM TO FILTER FILE", "write and print the account statistics report",
     "Writes the statistics of the days FROM to TO (yyyy/mm/dd) for FILTER to FILE and prints it.",
     "apictl --install /srv/mailsuite accounts stat 2024/01/01 2024/01/31 \"*\" /tmp/stat.txt", R::kLibrary},

    {"lists", "make", "DOMAIN NAME OWNER", "make a mailing list NAME@DOMAIN owned by OWNER",
     "Makes a mailing-list account whose members are the lines of its members file (kept in the\n"
     "configuration folder under lists/DOMAIN/NAME.txt). NAME is one alias (the name rule of\n"
     "\"accounts add\"); a name not allowed is an error (status 2) before anything is written.",
     "apictl --install /srv/mailsuite lists make example.com staff ann@example.com", R::kLibrary},
    {"lists", "show", "DOMAIN NAME", "print the list's owner, main options and members",
     "Prints the owner, the members file, the main options and the members, one a line.",
     "apictl --install /srv/mailsuite lists show example.com staff", R::kLibrary, true},
    {"lists", "add", "DOMAIN NAME ADDRESSES", "add members (a \";\" list of addresses) to the list",
     "Adds each address that is not a member yet; an address without \"@\" is refused.",
     "apictl --install /srv/mailsuite lists add example.com staff \"bob@example.org;carol@example.net\"", R::kLibrary},
    {"lists", "remove", "DOMAIN NAME ADDRESSES", "remove members (a \";\" list of addresses)",
     "Removes the members with these addresses (any letter case); one that is not a member is an error.",
     "apictl --install /srv/mailsuite lists remove example.com staff bob@example.org", R::kLibrary},
    {"lists", "set", "DOMAIN NAME OPTION VALUE", "change a main option of the list",
     "OPTION is a mailing-list setting by name or id (`apictl settings account` lists them; e.g.\n"
     "ListModerated, ListMembersOnly, ListCopyToOwner, ListMaxSize, ListOwner), checked as\n"
     "\"accounts set\" checks it.",
     "apictl --install /srv/mailsuite lists set example.com staff ListMembersOnly true", R::kLibrary},

    {"remote", "list", "", "list the remote accounts (passwords are not shown)",
     "One line per remote account: index, name, remote user, schedule items; the count on stderr.",
     "apictl --install /srv/mailsuite remote list", R::kLibrary, true},
    {"remote", "show", "INDEX", "print every setting of a remote account (password hidden)",
     "Prints the remote account's settings by id and name and its schedule.",
     "apictl --install /srv/mailsuite remote show 0", R::kLibrary, true},
    {"remote", "add", "NAME USER [PASSWORD|-]", "add a remote account",
     "Adds a remote account; \"-\" (or nothing) reads the remote password from stdin or a prompt.",
     "printf 'Secret-7\\n' | apictl --install /srv/mailsuite remote add \"backup box\" john -", R::kLibrary},
    {"remote", "set", "INDEX SETTING VALUE", "change one setting of a remote account",
     "INDEX must exist; SETTING is an id or a name (ra_ prefix allowed); the value is checked first.",
     "apictl --install /srv/mailsuite remote set 0 DefaultRecipients ann@example.com", R::kLibrary},
    {"remote", "delete", "INDEX", "delete a remote account and its work files", "Deletes the remote account.",
     "apictl --install /srv/mailsuite remote delete 0", R::kLibrary},
    {"remote", "schedule-add", "INDEX TIME", "add a schedule item at a time of day",
     "TIME is HH:MM, HH:MM:SS or seconds 0-86399.", "apictl --install /srv/mailsuite remote schedule-add 0 06:30",
     R::kLibrary},
    {"schedule", "show", "SETTING", "print a schedule held in the settings",
     "SETTING is one of the schedule settings (149, 321, 355, 374, 382 or their names): switch and items.",
     "apictl --install /srv/mailsuite schedule show 149", R::kLibrary, true},
    {"schedule", "add", "SETTING TIME", "add an item at a time of day to a schedule (\"save\" writes it)",
     "TIME is HH:MM, HH:MM:SS or seconds 0-86399.", "apictl --install /srv/mailsuite schedule add 149 12:00 save",
     R::kLibrary},

    {"groups", "list", "[--user]", "list the address groups (\"groups.dat\") or, with --user, the user groups",
     "One line per group: its name in brackets and how many member entries it has; the count on\n"
     "stderr. Address groups are named in alias, owner and rule lists as \"[name]\"; user groups\n"
     "(\"usergroups.dat\") are the members of a mailing list whose ListMemberSource is 6.",
     "apictl --install /srv/mailsuite groups list", R::kLibrary, true},
    {"groups", "show", "[--user] NAME", "print a group's member entries",
     "One member entry a line: an address, a mask with * and ?, a domain (@example.com), an IP\n"
     "pattern, another [group] or an include {file} (a user group: addresses and domains).",
     "apictl --install /srv/mailsuite groups show staff", R::kLibrary, true},
    {"groups", "add", "[--user] NAME [ENTRIES]", "make a group with member entries (\";\" list)",
     "NAME starts with a letter (letters, digits, . - _; brackets may be given). A group that exists\n"
     "is an error. Each entry is one line of the file: no line break, no comment.",
     "apictl --install /srv/mailsuite groups add staff \"ann@example.com;@sales.example.com\"", R::kLibrary},
    {"groups", "remove", "[--user] NAME", "delete a group",
     "Removes the group's block; the other groups stay as they are.",
     "apictl --install /srv/mailsuite groups remove staff", R::kLibrary},
    {"groups", "members", "[--user] NAME add|remove ENTRIES", "add or remove member entries of a group",
     "Adds the entries that are not members yet, or removes them (compared in any letter case); one\n"
     "that is not a member is an error and nothing is changed.",
     "apictl --install /srv/mailsuite groups members staff add bob@example.com", R::kLibrary},

    {"backup", "", "FILE", "pack the configuration into the package FILE",
     "A \"quoted\" part of FILE is a date format (\"yyyymmdd\"); the file written is printed. The folder\n"
     "of FILE must exist. The package holds what a restore needs for a working installation:\n"
     "  config/           the whole configuration folder: settings.cfg, domains.cfg, remote.cfg,\n"
     "                    each domain's folder (domain.cfg, users.cfg, bind.dat), lists, groups,\n"
     "                    message texts, default.ini (not the lock file config.lock)\n"
     "  webmail/config/   the web mail's configuration, with its subfolders\n"
     "  spam/             the anti-spam files (spam.dat, spam.db, spambypass.dat, challenge.txt)\n"
     "                    and the rule files, spam/rules/ with its subfolders; not the mail kept\n"
     "                    there (archive/, index/, the challenge folders), nor a rules folder that\n"
     "                    spam.dat's SpamAssassinRulesPath names elsewhere\n"
     "  calendar/         the calendar settings\n"
     "  mail/             the mailboxes, only when BackupMailFolder (setting 254) is on, without\n"
     "                    *.tmp, *.tm$, *.imap and index.dat\n"
     "Entries are named relative to config/ (\"..\\spam\\rules\\local.cf\"); `apictl package-list FILE`\n"
     "shows them. Not in it: logs, the temporary folder, the outgoing queue (unless in mail/).",
     "apictl --install /srv/mailsuite backup '/var/backups/config-\"yyyymmdd\".pkg'", R::kLibrary},
    {"restore", "", "FILE", "unpack the package FILE into the configuration and reload it",
     "Restores a package made by backup. A file that is not a package with at least one entry, or a\n"
     "package with an entry that would land outside the installation's configuration and the\n"
     "folders a backup writes beside it, is refused (status 1) before anything is changed. What the\n"
     "package holds replaces what is there (\"apictl help backup\" lists it); a package of an earlier\n"
     "version, without the rule files, restores as before and leaves the rule files in place.",
     "apictl --install /srv/mailsuite restore /var/backups/config-20240101.pkg", R::kLibrary},
    {"repair", "", "", "set the cut tail of damaged record files aside, keeping every whole record",
     "A domains.cfg, users.cfg or remote.cfg whose length is not a whole number of records (its last\n"
     "record was cut, say by a copy or a disk that ended early) is refused by every change and named\n"
     "by every command that reads it (a damaged domains.cfg refuses every save of the settings too).\n"
     "repair checks domains.cfg, the users.cfg of every domain and remote.cfg; of each\n"
     "damaged one it keeps every whole record, byte for byte and at its place, and moves the bytes\n"
     "past the last whole record to a new file beside it (users.cfg.cut, else users.cfg.cut.2, ...;\n"
     "never over a file), written and flushed before the file is replaced: nothing is deleted. It\n"
     "works under the hold the writers take, so no change of another process comes between. The cut\n"
     "record itself is not read back: add that domain or account again (`domain add`, `accounts add`).\n"
     "Whole files are left\n"
     "as they are. One line per file repaired; the count of files checked on stderr. 0 done (also\n"
     "when nothing was damaged), 1 a file could not be repaired (that file is as it was).",
     "apictl --install /srv/mailsuite repair", R::kLibrary},
    {"package-list", "", "FILE", "list the entries of a package file", "Prints the header and one line per entry.",
     "apictl package-list /var/backups/config-20240101.pkg", R::kStandalone, true},

    {"com", "register", "", "register the automation objects in the registry file",
     "Calls the library's DllRegisterServer ($MAILSUITE_REGISTRY).", "apictl com register", R::kLibrary},
    {"com", "unregister", "", "remove the registration of the automation objects", "Calls DllUnregisterServer.",
     "apictl com unregister", R::kLibrary},
    {"com", "call", "PROGID [STEP ...] [--]", "create an automation object and call it by name",
     "Creates PROGID through libcomrt.so and runs the steps, printing \"STEP: TYPE value\":\n"
     "  .Method ARG ...   call a method\n"
     "  ?Property [ARG]   read a property\n"
     "  =Property VALUE   write a property\n"
     "An ARG of digits is an I4, true/false a BOOL, anything else a BSTR (write \\. \\? \\= for a text\n"
     "that starts like a step). Steps run to the end or to a lone \"--\". A failure prints the HRESULT\n"
     "and ends the call (exit status 1).",
     "apictl --install /srv/mailsuite com call ZorlaCOM.APIObject .OpenDomain example.com ?Count", R::kLibrary},

    {"spam-check", "", "FILE RCPT", "score a message for RCPT with the anti-spam engine",
     "Checks a copy of the message FILE as a downloaded message for RCPT, runs the anti-spam actions\n"
     "and prints the log line, the verdict and the outcome. Exit status 0 not spam, 3 spam, 4 could\n"
     "not judge (no rule file loaded, message file missing; a line on stderr says which).",
     "apictl --install /srv/mailsuite spam-check message.eml ann@example.com", R::kInProcess, true},
    {"virus-scan", "", "[--to LIST] [--block EXTS] [--scanner COMMAND CODES]... FILE",
     "scan a stored message as delivery would",
     "Scans the flat message FILE (recipients LIST; blocked extensions EXTS; external scanners with\n"
     "the exit codes meaning infected) and prints its virus status, the virus name and whether it\n"
     "would be delivered. Exit status 0 clean, 3 a virus or blocked file found, 4 not scanned (no\n"
     "engine or scanner could run, the scanner program missing, the file missing; a line on stderr).",
     "apictl --install /srv/mailsuite virus-scan --block .exe,.scr /srv/in/m.tmp", R::kInProcess, true},
    {"download", "", "INDEX SERVER [pop3|imap] [--spam] [--block EXTS] [--scanner COMMAND CODES]...",
     "download a remote account's mail once",
     "Downloads remote account INDEX from SERVER (host or host:port) as a host does: every message is\n"
     "scanned, checked and delivered. Connects as the account's connection mode (setting 247) says: 0\n"
     "TLS where the server offers STLS/STARTTLS, 1 TLS from the first byte (ports 995, 993 by default),\n"
     "2 plain. Prints the result and the messages delivered, refused and left on the server; a failure\n"
     "says why on stderr (the lines the error log gets).",
     "apictl --install /srv/mailsuite download 0 pop.example.com:110 pop3", R::kInProcess, true},
    {"download-clear", "", "INDEX SERVER [pop3|imap]", "try the messages a remote account's downloads pass over again",
     "A message whose answer cannot be read (a first line or literal length past every bound, larger\n"
     "than 1 GiB) is remembered in the account's work file with the reason, and downloads pass it over\n"
     "at once. This forgets them for downloads of remote account INDEX from SERVER, so that the next\n"
     "download tries them again, and prints each one's id and reason. Not while a download runs.",
     "apictl --install /srv/mailsuite download-clear 0 pop.example.com", R::kInProcess},

    {"notify", "", "COMPONENT MSG [WPARAM [LPARAM]]", "send a command to a running component",
     "COMPONENT: smtp, pop3, control, im, groupware, webmail, imap, ftp or a number.", "apictl notify smtp 1299",
     R::kComponent},
    {"stats", "", "COMPONENT", "print the component's statistics counters", "Asks the running component.",
     "apictl stats smtp", R::kComponent, true},
    {"start", "", "COMPONENT", "start the component and wait until it runs", "Exit status 1 when it does not run.",
     "apictl --install /srv/mailsuite start smtp", R::kComponent},
    {"stop", "", "COMPONENT", "stop the component and wait until it has ended", "Exit status 1 when it still runs.",
     "apictl stop smtp", R::kComponent},
    {"running", "", "COMPONENT", "tell whether the component runs (exit status 1: no)", "Prints running or not.",
     "apictl running smtp", R::kComponent},
    {"help", "", "[COMMAND [VERB]]", "show the usage, or the help of one command",
     "Without a word the usage; with a command its long help with an example. `COMMAND --help` does the\n"
     "same.",
     "apictl help accounts passwd", R::kStandalone},
};

// PrintUsage prints this block as it stands, and PrintManual puts it between .nf and .fi after
// Roff has escaped it. Each row must therefore end in a line break, the last one too: the manual
// writes ".fi" straight after the text, and troff takes a request only at the start of a line.
constexpr std::string_view kOptions =
    "  --install DIR   the installation folder (else the registry's)\n"
    "  --library FILE  the management library (else $MAILSUITE_API_LIBRARY, beside apictl, the\n"
    "                  build tree, then the installed libapi.so)\n"
    "  --json          commands that list or show print one JSON document on stdout\n"
    "                  (UTF-8; stored bytes that are not UTF-8 become U+FFFD)\n"
    "  --version       print the version\n"
    "  --help          this text; after a command its help\n";

// Shared by the usage, the help of one command and the manual page, so a change here shows in all
// three. The last row has to keep its line break for the same reason as in kOptions: PrintManual
// puts ".fi" directly behind it.
constexpr std::string_view kExitText =
    "  0  done (a check: the message is clean)\n"
    "  1  the operation failed; the reason is on stderr\n"
    "  2  wrong command line or value; nothing was changed\n"
    "  3  a check found a virus or spam\n"
    "  4  a check could not judge the message (no rules, no scanner, no file)\n";

// Builds the heading of a row from the parts that are not empty, joined by single blanks, so that
// a command without a verb gets no double blank. The row domain/add/NAME gives "domain add NAME",
// while the row of save gives just "save". PrintUsage measures the length of this text to choose
// its layout.
std::string Line(const Command& c) {
  // A std::string is made first because the table holds string views, which the + operator does
  // not join with literals.
  std::string words(c.group);
  if (!c.verb.empty()) words += " " + std::string(c.verb);
  if (!c.args.empty()) words += " " + std::string(c.args);
  return words;
}

// Writes a help text line by line with `indent` before each one. The last line gets its line break
// here, so the texts in the table need not end in one. An empty text prints nothing.
void Indented(std::FILE* out, std::string_view text, const char* indent) {
  size_t start = 0;
  while (start < text.size()) {
    // No further line break means that the rest of the text is the last line.
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // The piece is a slice of a longer text with no zero byte at its end, so the precision
    // argument bounds what is printed. The precision of "%.*s" must be an int, hence the cast.
    std::fprintf(out, "%s%.*s\n", indent, static_cast<int>(end - start), text.data() + start);
    // Steps over the line break. After the last line `start` is size + 1, which ends the loop, and
    // a text that does end in a line break gets no extra blank line.
    start = end + 1;
  }
}

// troff: a line starting with "." or "'" and every backslash escaped.
std::string Roff(std::string_view text) {
  // Works on one character at a time and only needs to remember whether the next one opens a line.
  // The result carries the same line breaks as the input, so callers decide themselves whether to
  // add a last one.
  std::string out;
  // True at the beginning because a caller may put the text at the start of an output line, as
  // PrintManual does with a summary and ManHelp with each line. Where the text follows a request
  // such as ".B ", an added "\&" has no width and does no harm.
  bool line_start = true;
  for (char ch : text) {
    // troff would read such a line as a request and drop it from the page. "\&" prints nothing but
    // takes the first place on the line, so the dot or quote after it is plain text. A dot after
    // leading blanks, as in "  .Method", is not first and stays as it is.
    if (line_start && (ch == '.' || ch == '\'')) out += "\\&";
    if (ch == '\\') {
      // "\e" prints a backslash; a bare one would start an escape sequence and swallow what
      // follows. A path such as "..\spam" comes out as "..\espam" in the source, which prints as
      // it was written.
      out += "\\e";
    } else if (ch == '-') {
      // A plain "-" may be set as a typographic hyphen, which fails when an option is copied from
      // the page into a shell. "\-" is the minus sign that command lines use.
      out += "\\-";
    } else {
      out += ch;
    }
    // Set after every character, so it holds exactly for the one that follows a line break.
    line_start = ch == '\n';
  }
  return out;
}

// A command's help for the manual page: prose is filled; a run of lines
// indented by blanks (a table of options or of folders) keeps its lines as
// they are, as `apictl help` prints them.
std::string ManHelp(std::string_view text) {
  // Each pass of the loop below takes one line, switches filling on or off where the kind of line
  // changes, and appends the escaped line. Every line ends in a line break, so the caller can
  // write a request right after the result.
  std::string out;
  // Tells whether a ".nf" is open at this point of the output. It starts false because filling is
  // on when PrintManual inserts the text.
  bool table = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // A leading blank is the only mark of a table row. A help text in the table whose prose
    // started with a blank would therefore be set unfilled.
    const bool indented = line.starts_with(" ");
    // A request is written only where the kind of line changes. Prose, two indented lines and
    // prose again become the prose, ".nf", the two lines, ".fi" and the prose, not a pair of
    // requests around each line.
    if (indented != table) out += indented ? ".nf\n" : ".fi\n";
    table = indented;
    // Roff gets one line at a time, so its rule for a leading dot or quote starts afresh on each.
    // The line break cut off above is put back here.
    out += Roff(line) + "\n";
    start = end + 1;
  }
  // A text that ends inside a table would otherwise leave filling off for the rest of the page,
  // beginning with the example that PrintManual adds.
  if (table) out += ".fi\n";
  return out;
}

}  // namespace

// A view of the static table, in table order. It copies nothing and stays valid for the whole run,
// and so do the texts its rows point to.
std::span<const Command> Commands() { return kCommands; }

// Both words must match exactly, letter case included. A command without verbs is found with an
// empty `verb`: ("save", "") gives its row, while ("domain", "") gives a null pointer because
// every domain row has a verb. The pointer refers to the static table and is not to be freed.
const Command* FindCommand(std::string_view group, std::string_view verb) {
  for (const Command& c : kCommands) {
    if (c.group == group && c.verb == verb) return &c;
  }
  return nullptr;
}

// True for one-word commands as well, since their name stands in the same field: "save" counts as
// much as "domain". To tell the two kinds apart use HasVerbs.
bool IsGroup(std::string_view word) {
  for (const Command& c : kCommands) {
    if (c.group == word) return true;
  }
  return false;
}

// Tells whether a second word has to follow: true for "domain", false for "backup". An unknown
// word gives false too, so a false answer alone does not show that the command exists; IsGroup
// answers that.
bool HasVerbs(std::string_view group) {
  for (const Command& c : kCommands) {
    if (c.group == group && !c.verb.empty()) return true;
  }
  return false;
}

// The version comes from a macro that must be a C string, as PrintManual hands the same macro to
// "%s". No line break is added.
std::string VersionText() { return std::string("apictl ") + MAILSUITE_VERSION; }

// Goes through the table in its own order, so the place of a row in kCommands is its place in the
// usage. The stream is a parameter so that the caller can choose between stdout and stderr.
void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: apictl [--install DIR] [--library FILE] [--json] COMMAND [ARGS] [COMMAND [ARGS] ...]\n"
               "\n"
               "Reads and changes a mail server installation's configuration through the management\n"
               "library libapi.so. Commands run one after another and stop at the first failure.\n"
               "\noptions:\n");
  // fputs needs a text that ends in a zero byte, which a string view does not promise, so a
  // std::string is made for the call.
  std::fputs(std::string(kOptions).c_str(), out);
  std::fprintf(out, "\ncommands (`apictl help COMMAND` or `COMMAND --help` for details and an example):\n");
  for (const Command& c : kCommands) {
    const std::string line = Line(c);
    // A heading of up to 34 characters shares its line with the summary. "domain set NAME SETTING
    // VALUE" has 29 and is padded to 34; "accounts set DOMAIN ALIAS SETTING VALUE" has 39 and goes
    // the other way. The limit must equal the width in both formats, or the summaries no longer
    // line up.
    if (line.size() <= 34) {
      std::fprintf(out, "  %-34s %.*s\n", line.c_str(), static_cast<int>(c.summary.size()), c.summary.data());
    } else {
      // A long heading gets a line of its own. The empty string padded to 34 blanks then brings
      // the summary on the next line to the same column as in the short form, after two blanks,
      // the 34 and one more.
      std::fprintf(out, "  %s\n  %-34s %.*s\n", line.c_str(), "", static_cast<int>(c.summary.size()), c.summary.data());
    }
  }
  std::fprintf(out, "\nexit status:\n");
  std::fputs(std::string(kExitText).c_str(), out);
}

// Puts together the help of a single row: usage line, summary, long help, example and the exit
// statuses. It takes a reference, so a caller that got its row from FindCommand has to rule out
// the null pointer first.
void PrintCommandHelp(std::FILE* out, const Command& c) {
  // Only rows marked as listing something mention --json, which keeps the usage line in step with
  // what the options text says about that option.
  std::fprintf(out, "usage: apictl [--install DIR]%s %s\n\n", c.lists ? " [--json]" : "", Line(c).c_str());
  // The summaries stand in the table without a final period because the usage prints them bare; it
  // is added here, and likewise in the group help and the manual page.
  std::fprintf(out, "%.*s.\n\n", static_cast<int>(c.summary.size()), c.summary.data());
  // With an empty indent the long help starts at the margin, and only its own tables stay
  // indented.
  Indented(out, c.help, "");
  std::fprintf(out, "\nexample:\n  %.*s\n", static_cast<int>(c.example.size()), c.example.data());
  std::fprintf(out, "\nexit status:\n");
  std::fputs(std::string(kExitText).c_str(), out);
}

// Prints a short block for each row of the group, in table order, without the exit statuses that
// PrintCommandHelp adds. A word that names no group prints nothing at all, so the caller has to
// check it beforehand.
void PrintGroupHelp(std::FILE* out, std::string_view group) {
  // Puts the blank line between two blocks and not before the first. A test on the loop's position
  // would not do, because the rows of other groups are passed over.
  bool first = true;
  for (const Command& c : kCommands) {
    if (c.group != group) continue;
    if (!first) std::fprintf(out, "\n");
    first = false;
    std::fprintf(out, "apictl %s%s\n", c.lists ? "[--json] " : "", Line(c).c_str());
    std::fprintf(out, "  %.*s.\n", static_cast<int>(c.summary.size()), c.summary.data());
    // Two blanks set the help under its heading. A table inside the help, already indented by two,
    // ends up at four and still stands out.
    Indented(out, c.help, "  ");
    std::fprintf(out, "  example: %.*s\n", static_cast<int>(c.example.size()), c.example.data());
  }
}

// Writes the manual page as troff source from the same table as the help, so a new row appears in
// both without further work. Texts from the table and the shared blocks go through Roff or
// ManHelp; the literals here carry their escapes already and must not be passed through Roff
// again, which would print the backslashes.
void PrintManual(std::FILE* out) {
  std::fprintf(out, ".TH APICTL 1 \"\" \"mailsuite %s\" \"User Commands\"\n", MAILSUITE_VERSION);
  std::fprintf(out, ".SH NAME\napictl \\- manage a mail server installation through libapi.so\n");
  std::fprintf(out,
               ".SH SYNOPSIS\n.B apictl\n[\\fB\\-\\-install\\fR \\fIDIR\\fR] [\\fB\\-\\-library\\fR "
               "\\fIFILE\\fR] [\\fB\\-\\-json\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR] ...\n");
  std::fprintf(out,
               ".SH DESCRIPTION\nReads and changes a mail server installation's configuration through "
               "the management library libapi.so. Several commands may follow one another; they run in "
               "order and stop at the first failure. Settings are named by id or by name in any letter "
               "case; every value is checked against its setting's kind and range before anything is "
               "written. Data goes to stdout; errors, counts and progress to stderr.\n");
  // ".nf" keeps the option rows on lines of their own; filled, they would run together into one
  // paragraph.
  std::fprintf(out, ".SH OPTIONS\n.nf\n%s.fi\n", Roff(kOptions).c_str());
  std::fprintf(out, ".SH COMMANDS\n");
  for (const Command& c : kCommands) {
    // ".TP" takes the next line, the bold heading, as the tag of an indented paragraph. The first
    // ".br" parts the summary from the help and the second parts the help from the example. The
    // second has no line break before it in the format because ManHelp's result ends in one;
    // without it ".br" would be printed as text.
    std::fprintf(out, ".TP\n.B %s\n%s.\n.br\n%s.br\nExample: \\fB%s\\fR\n", Roff(Line(c)).c_str(),
                 Roff(c.summary).c_str(), ManHelp(c.help).c_str(), Roff(c.example).c_str());
  }
  std::fprintf(out, ".SH EXIT STATUS\n.nf\n%s.fi\n", Roff(kExitText).c_str());
  std::fprintf(out,
               ".SH ENVIRONMENT\n.TP\n.B MAILSUITE_API_LIBRARY\nthe management library to load\n"
               ".TP\n.B MAILSUITE_REGISTRY\nthe registry file (default /etc/mailsuite/registry.ini)\n"
               ".TP\n.B MAILSUITE_RUN_DIR\nthe run folder of the components (default /run/mailsuite)\n");
}

// Visible to other sources and false at the start, so JSON has to be asked for. The helpers here
// do not look at it: AddJsonDocument stores and JsonString quotes in the same way whatever it
// holds.
bool g_json_output = false;

namespace {
// A static inside a function is made at the first call, so the list is ready even if something
// uses it while other globals are still being initialised. AddJsonDocument and JsonDocuments both
// go through here and so share one list.
std::vector<std::string>& Documents() {
  static std::vector<std::string> documents;
  return documents;
}
}  // namespace

// Takes the text by value and moves it into the list. Documents keep the order in which they were
// added, repeated ones are kept, and the text is not checked for being valid JSON.
void AddJsonDocument(std::string doc) { Documents().push_back(std::move(doc)); }
// Gives a reference to the live list, not a copy, so later additions show through it. A reference
// to one of its strings should not be held across AddJsonDocument, since growing the list may move
// them.
const std::vector<std::string>& JsonDocuments() { return Documents(); }

// A secret from a prompt on the terminal (asked twice, echo off) or the
// first line of stdin; nullopt with a message when there is none.
std::optional<std::string> ReadSecretLine(const std::string& what) {
  // Returns true when a line was read, even an empty one, and false only when the input ended with
  // nothing in hand. "abc" without a line break is true, a lone line break is true with an empty
  // text, and empty input is false. The caller needs the difference, because nothing on stdin and
  // an empty secret get different messages.
  auto read_line = [](std::string& out) {
    out.clear();
    // Must be an int: getchar returns EOF outside the range of a byte, and in a char it could not
    // be told from the byte 0xFF, which a secret may contain.
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') out += static_cast<char>(c);
    // Lines from a file with CR LF endings would otherwise give a secret with an invisible last
    // character that nobody types. Just one carriage return is taken off.
    if (!out.empty() && out.back() == '\r') out.pop_back();
    // The first half covers a line closed by a line break, the second a last line that the end of
    // the input cut short.
    return c != EOF || !out.empty();
  };
  std::string first, second;
  // A person at a terminal cannot see what is typed and is therefore asked twice. Input from a
  // pipe or file is read once and without a prompt.
  if (isatty(STDIN_FILENO) != 0) {
    termios old{};
    // The flag records whether the terminal's settings were really read. Without them `old` is all
    // zeros, and writing that back would leave the terminal unusable, so both calls of tcsetattr
    // depend on it.
    const bool tty = tcgetattr(STDIN_FILENO, &old) == 0;
    termios quiet = old;
    // Only the echo is switched off. Line mode stays on, so the erase key still works and the
    // program gets the text when Enter is pressed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away what was typed before the prompt, so that stray keys do not
    // become part of the secret.
    if (tty) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    // Prompts go to stderr, which keeps stdout free for data when it is redirected.
    std::fprintf(stderr, "%s: ", what.c_str());
    const bool got1 = read_line(first);
    // With the echo off the Enter key does not move the cursor either, so the line break is
    // printed here, and once more after the second entry.
    std::fprintf(stderr, "\nagain: ");
    // When the first read met the end of the input, the second is not tried; `got2` is then false
    // and stands for both.
    const bool got2 = got1 && read_line(second);
    std::fprintf(stderr, "\n");
    // The old settings come back before any of the returns below; a return ahead of this line
    // would leave the user's shell without echo.
    if (tty) (void)tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // An end of input at either prompt takes the same way out as two different entries. Two empty
    // entries are equal and pass on to the test for an empty secret further down.
    if (!got2 || first != second) {
      // The status that Error returns is dropped here and nullopt stands for the failure. The
      // caller has to supply the exit status itself and need not print a second message.
      Error(kExitUsage, "the two entries differ; nothing was changed");
      return std::nullopt;
    }
  } else if (!read_line(first)) {
    // Reached only when the input ends before a single character or line break. A first line that
    // is empty counts as read and is refused by the next test.
    Error(kExitUsage, what + ": nothing on stdin (give it as the first line of stdin)");
    return std::nullopt;
  }
  // Serves both ways of reading, so neither a double Enter at the prompt nor a blank first line in
  // a pipe yields a secret.
  if (first.empty()) {
    Error(kExitUsage, what + " cannot be empty; nothing was changed");
    return std::nullopt;
  }
  return first;
}

namespace {

// What the argument word `word` of row `c` completes to: "domains",
// "accounts" (of the domain given one word before), "groups",
// "settings:SCOPE", "words:a b c", or "" for nothing.
std::string CompletionOf(const Command& c, std::string_view word) {
  // Tested first because a word with bars is a choice and not a placeholder. "add|remove" becomes
  // "words:add remove", which the script offers as two candidates.
  if (word.find('|') != std::string_view::npos) {
    std::string words = "words:";
    for (char ch : word) words += ch == '|' ? ' ' : ch;
    return words;
  }
  // OLD is the present name in "domain rename" and so completes like any domain. NEW has no rule
  // and falls through to the empty result.
  if (word == "DOMAIN" || word == "OLD") return "domains";
  if (word == "KIND") return "words:user list listserver executable notification route catalog";
  // The NAME of "domain add" does not exist yet, so the existing domains are no help there; the
  // other domain verbs name one that is there.
  if (c.group == "domain" && word == "NAME" && c.verb != "add") return "domains";
  // Compared as a whole word, so the ALIASES of "accounts add", which are new names, are not
  // matched. The script takes the domain from the argument just before this one, so a row using
  // ALIAS must have DOMAIN directly in front of it.
  if ((c.group == "accounts" || c.group == "lists") && word == "ALIAS") return "accounts";
  // A mailing list is an account of its domain, so the account names serve here as well. "lists
  // make" is left out because its NAME is a new one.
  if (c.group == "lists" && word == "NAME" && c.verb != "make") return "accounts";
  if (c.group == "groups" && word == "NAME") return "groups";
  // The options of a mailing list are account settings, as the help of "lists set" says.
  if (word == "OPTION") return "settings:account";
  // The same placeholder stands for different records, and the group decides which names fit.
  // Commands outside the three record groups, such as get-setting and "schedule show", name global
  // settings.
  if (word == "SETTING") {
    if (c.group == "domain") return "settings:domain";
    if (c.group == "accounts") return "settings:account";
    if (c.group == "remote") return "settings:remote";
    return "settings:global";
  }
  // The script has no branch for an empty word and lands in its default one, which completes file
  // names. This is what FILE arguments rely on.
  return {};
}

// The completions of row `c`'s argument positions, as a bash array: the
// words of its arguments without the options ("--kind KIND", "--value",
// "--user"), which the completion skips when it counts.
std::string CompletionArray(const Command& c) {
  // Collects one quoted entry per counted argument, in order. For "add|remove DOMAIN ALIAS NAME"
  // of "accounts alias" the result is ( "words:add remove" "domains" "accounts" "" ), so index 1
  // is the domain and index 2 the account.
  std::string array;
  std::string word;
  // True while the word to come is the value of an option and not an argument with a position of
  // its own.
  bool option = false;
  // The blank added at the end closes the last word; without it that word would be collected but
  // never handled.
  for (char ch : std::string(c.args) + " ") {
    // Brackets only mark what is optional. Dropping them turns "[--kind KIND]" into the two plain
    // words "--kind" and "KIND".
    if (ch == '[' || ch == ']') continue;
    if (ch != ' ') {
      word += ch;
      continue;
    }
    // Happens for a row without arguments, where the added blank is all there is; the result is
    // then an empty array.
    if (word.empty()) continue;
    // An option takes no position in the array. This must agree with the last loop of the script,
    // which also passes over words starting with "--" and the value after --kind; if the two
    // counted differently, every later argument would get the wrong completion.
    if (word.starts_with("--")) {
      option = word == "--kind";  // takes a value
    } else if (option) {
      option = false;
    } else if (word != "..." && word != "STEP" && !word.ends_with("...")) {
      // The quotes keep "words:add remove" together as one element. An argument without a
      // completion still adds an empty "", because leaving it out would shift all those after it.
      array += " \"" + CompletionOf(c, word) + "\"";
    }
    word.clear();
  }
  return "(" + array + " )";
}

}  // namespace

// Writes a bash script in three parts: fixed text that finds the command word, `case` branches
// made from the table for verbs and arguments, and fixed text that turns the chosen entry into
// candidates. The parts share shell variables: `cmd`, `verb` and `first` are set in the early
// parts and read in the later ones.
void PrintCompletion(std::FILE* out) {
  // Each command word once, parted by blanks. The script uses the list both as candidates and to
  // recognise a command on the line.
  std::string groups;
  for (size_t k = 0; k < std::size(kCommands); ++k) {
    // Comparing with the row before is enough because the rows of a group stand together in the
    // table; a row placed away from its group would make the word appear twice. The test for zero
    // comes first and guards the index k - 1.
    if (k == 0 || kCommands[k - 1].group != kCommands[k].group) {
      groups += (groups.empty() ? "" : " ") + std::string(kCommands[k].group);
    }
  }
  // Several commands can stand on one line, so the loop in the script lets the last command word
  // before the cursor win. It also gathers --install and --library with their values in `with`, so
  // that the later calls of apictl ask about the same installation. The text is a printf format
  // with one "%s" for the groups; a percent sign added to the script would have to be doubled.
  std::fprintf(
      out,
      "# bash completion for apictl, made from its command table (apictl --completion); setting names,\n"
      "# domains, accounts and groups come from apictl (--complete) for the installation named on the\n"
      "# line with --install (else the registry's)\n"
      "_apictl() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  case \"$prev\" in\n"
      "    --install) COMPREPLY=($(compgen -d -- \"$cur\")); return;;\n"
      "    --library) COMPREPLY=($(compgen -f -- \"$cur\")); return;;\n"
      "  esac\n"
      "  local groups=\"%s\" with=() at=-1 i w\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=${COMP_WORDS[i]}\n"
      "    case \"$w\" in --install|--library) with+=(\"$w\" \"${COMP_WORDS[i+1]}\"); continue;; esac\n"
      "    case \" $groups \" in *\" $w \"*) at=$i;; esac\n"
      "  done\n"
      "  if ((at < 0)); then\n"
      "    COMPREPLY=($(compgen -W \"$groups --install --library --json --version --help\" -- \"$cur\")); return\n"
      "  fi\n"
      "  local cmd=${COMP_WORDS[at]} verb=\"\" first=$((at + 1)) comp=()\n"
      "  case \"$cmd\" in\n",
      groups.c_str());
  // The verbs of each group, then the arguments of each row.
  for (size_t k = 0; k < std::size(kCommands); ++k) {
    const Command& c = kCommands[k];
    // One branch per group is wanted: rows without a verb need none, since `first` already points
    // behind the command word, and only the first row of a group with verbs goes on. This too
    // relies on the rows of a group standing together.
    if (c.verb.empty() || (k > 0 && kCommands[k - 1].group == c.group)) continue;
    std::string verbs;
    for (const Command& v : kCommands) {
      // Takes the verbs in table order; for "schedule" that gives "show add".
      if (v.group == c.group) verbs += (verbs.empty() ? "" : " ") + std::string(v.verb);
    }
    // "groups --user VERB": the verb comes one word later.
    const bool user = c.group == "groups";
    // With the cursor on the verb's place the branch offers the verbs and returns; further right
    // it notes the verb and moves `first` behind it. For "apictl groups --user show" the command
    // is word 1, so `v` starts at 2, finds --user there and moves to 3, where "show" is. Other
    // groups get an empty string in place of that extra line.
    std::fprintf(out,
                 "    %s) local v=$((at + 1))\n"
                 "%s"
                 "      if ((COMP_CWORD == v)); then COMPREPLY=($(compgen -W \"%s%s\" -- \"$cur\")); return; fi\n"
                 "      verb=${COMP_WORDS[v]}; first=$((v + 1));;\n",
                 std::string(c.group).c_str(), user ? "      [[ ${COMP_WORDS[v]} == --user ]] && v=$((v + 1))\n" : "",
                 verbs.c_str(), user ? " --user" : "");
  }
  // "help" is followed by a command word, so it offers the groups and returns before any arguments
  // are counted. The "esac" closes the `case` on the command that the fixed text opened.
  std::fprintf(out, "    help) COMPREPLY=($(compgen -W \"$groups\" -- \"$cur\")); return;;\n  esac\n");
  // A second `case`, now on command and verb together, fills `comp` with the entries for the row.
  std::fprintf(out, "  case \"$cmd $verb\" in\n");
  for (const Command& c : kCommands) {
    // For a command without a verb the pattern ends in a blank, as in "save ". The script's "$cmd
    // $verb" has the same blank when `verb` is empty, so the two match.
    std::fprintf(out, "    \"%s %s\") comp=%s;;\n", std::string(c.group).c_str(), std::string(c.verb).c_str(),
                 CompletionArray(c).c_str());
  }
  // Picks the entry by the number of arguments already given. In "apictl accounts show example.com
  // jo" one argument precedes the cursor, so n is 1, comp[1] is "accounts" and words[0], the
  // domain, is passed on. Setting names are asked for without `with`, as they need no
  // installation. Messages of these calls are discarded so that they do not disturb the line being
  // typed. The whole text is a printf format without arguments and must stay free of percent
  // signs.
  std::fprintf(out,
               "  esac\n"
               "  # The argument's position, options and their values not counted.\n"
               "  local n=0 words=() skip=0\n"
               "  for ((i = first; i < COMP_CWORD; i++)); do\n"
               "    w=${COMP_WORDS[i]}\n"
               "    if ((skip)); then skip=0; continue; fi\n"
               "    case \"$w\" in --kind) skip=1; continue;; --*) continue;; esac\n"
               "    words+=(\"$w\"); n=$((n + 1))\n"
               "  done\n"
               "  local what=${comp[n]}\n"
               "  [[ $cmd == settings && $n -ge 1 ]] && what=\"words:--values --changed --defaults\"\n"
               "  case \"$what\" in\n"
               "    words:*) COMPREPLY=($(compgen -W \"${what#words:}\" -- \"$cur\"));;\n"
               "    domains|groups) COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" \"${with[@]}\" --complete $what "
               "2>/dev/null)\" -- \"$cur\"));;\n"
               "    accounts) COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" \"${with[@]}\" --complete accounts "
               "\"${words[n-1]}\" 2>/dev/null)\" -- \"$cur\"));;\n"
               "    settings:*) COMPREPLY=($(compgen -W \"$(\"${COMP_WORDS[0]}\" --complete settings ${what#settings:} "
               "2>/dev/null)\" -- \"$cur\"));;\n"
               "    *) COMPREPLY=($(compgen -f -- \"$cur\"));;\n"
               "  esac\n"
               "}\n"
               "complete -F _apictl apictl\n");
}

// Prints the message and hands the code back unchanged, so that a caller can write "return
// Error(...)". It does not end the program.
int Error(int code, const std::string& message) {
  // stdout may be buffered while stderr is not. Flushing first keeps the results of earlier
  // commands ahead of the message when both go to the same terminal or file.
  std::fflush(stdout);
  std::fprintf(stderr, "apictl: %s\n", message.c_str());
  return code;
}

namespace {
// Null until BindLibraryNotes has found the function; LibraryFailure then reports no reason and
// callers fall back on their own words.
int32_t (*g_last_failure)(int32_t, char*, int32_t) = nullptr;
}  // namespace

// Call it once the library is loaded and before a failure has to be explained. dlsym gives null
// for a library without this function, which is the same state as not bound. The pointer leads
// into the library, so the handle must stay open for as long as LibraryFailure may be called;
// binding another handle replaces it.
void BindLibraryNotes(void* library_handle) {
  g_last_failure = reinterpret_cast<int32_t (*)(int32_t, char*, int32_t)>(dlsym(library_handle, "MsHostLastFailure"));
}

// Asks the library for its reason of the given kind. An empty result means there is none to give,
// whether the function is not bound or it had nothing to say; NotStored and CheckRead each read
// that in their own way.
std::string LibraryFailure(LibraryNote kind) {
  if (g_last_failure == nullptr) return {};
  char buf[2048];
  const int32_t n = g_last_failure(static_cast<int32_t>(kind), buf, sizeof buf);
  // Zero and negative answers both count as no reason, and the test also keeps a negative number
  // from becoming a huge length in the cast below.
  if (n <= 0) return {};
  // The length comes from the return value, so the text needs no zero byte at its end.
  std::string why(buf, static_cast<size_t>(n));
  // The library names the damage; the way out is this tool's.
  if (why.find("(a damaged file)") != std::string::npos) {
    // The hint hangs on the exact words "(a damaged file)" in the library's message. If that
    // wording changes, the reason is still printed but the pointer to `repair` is lost.
    why += " (`apictl repair` keeps its whole records and sets the cut bytes aside)";
  }
  return why;
}

// Prefers the library's own reason and uses `otherwise` when there is none, so the message never
// ends after the colon unless the caller passes an empty text. It is for a store already known to
// have failed: it does not check, and reports a failure every time.
int NotStored(const std::string& what, const std::string& otherwise) {
  const std::string why = LibraryFailure(LibraryNote::kNotStored);
  return Error(kExitFailed, what + ": not stored: " + (why.empty() ? otherwise : why));
}

// Unlike NotStored this one decides whether there was a failure: a reason from the library means
// the read failed, no reason means kExitOk and nothing is printed. Call it after the read it is
// about, and return its status when it is not kExitOk.
int CheckRead(const std::string& what) {
  const std::string why = LibraryFailure(LibraryNote::kNotRead);
  return why.empty() ? kExitOk : Error(kExitFailed, what + ": " + why);
}

namespace {

enum class Quoting { kJson, kPeople };

// Returns the text with its quotes and with everything escaped that would end the string or break
// the line. The order of the tests matters: the short escapes for line break, carriage return and
// tab come before the general one for control characters, which would match them too.
std::string Quoted(std::string_view text, Quoting quoting) {
  const bool json = quoting == Quoting::kJson;
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // As a plain char a byte from 0x80 up may be negative and would then pass the test for less
    // than 0x20 as a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, json ? "\\u%04x" : "\\x%02x", c);
      out += buf;
    } else if (c < 0x80 || !json) {
      // Plain ASCII in either form, and for people every higher byte as well, so a text in another
      // encoding reaches the terminal as it is stored.
      out += static_cast<char>(c);
    } else {
      // A well-formed UTF-8 sequence passes; anything else becomes U+FFFD,
      // so the document stays UTF-8 (RFC 8259).
      uint32_t cp = 0;
      // The function needs a place for the code point, but only the length matters here. Zero
      // means that no well-formed sequence starts at this byte.
      const size_t len = base::Utf8SequenceAt(text, i, cp);
      if (len != 0) {
        out.append(text.substr(i, len));
        // The loop adds one itself, so a sequence of three bytes moves `i` by two here and lands
        // on the byte after it.
        i += len - 1;
      } else {
        // Only one byte is used up, so a run of three bad bytes gives three replacement characters
        // and a good sequence right after them is still recognised. The character is written as an
        // escape and not as its own bytes.
        out += "\\ufffd";
      }
    }
  }
  // An empty text comes out as a pair of quotes, which is a valid JSON string.
  return out + "\"";
}

}  // namespace

// The result includes the surrounding quotes, so callers put it into a document as it is. It
// serves for member names and for values alike.
std::string JsonString(std::string_view text) { return Quoted(text, Quoting::kJson); }

// For output that people read, not for JSON: its \x escapes are not allowed there, and bytes that
// are not UTF-8 stay in the text.
std::string QuotedText(std::string_view text) { return Quoted(text, Quoting::kPeople); }

}  // namespace apictl
