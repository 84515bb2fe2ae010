#!/usr/bin/env bash
# Installs the Debian packages a command of the Makefile needs, when any is
# missing; quiet when everything is present.
#
#   deps.sh build        building and running the libraries and apictl
#                        (`make build`, `make install`)
#   deps.sh demo         build, and what scripts/demo.sh runs (`make demo`)
#   deps.sh test         demo, and every test peer, oracle and benchmark
#                        anchor (`make test`, `make bench`, `make fuzz`); the default
#   deps.sh --list GROUP prints the packages of GROUP, one a line, and
#                        installs nothing
#
# Each group holds the ones before it. The build group has no server:
# `make install` leaves a machine without PostgreSQL, slapd, Dovecot, clamd
# or spamd (tests/install_check.py checks it through apt).
set -euo pipefail

# One line per need, with its user; add a line rather than editing another's.
build=(
  g++ cmake ninja-build make  # the compiler and the build
  pkg-config  # finds libhs (Vectorscan) for the rule engine (antispam/CMakeLists.txt)
  zlib1g-dev libssl-dev libpcre2-dev libsqlite3-dev libldap-dev libpam0g-dev  # linked by the libraries (base/, net/, store/, dbstore/)
  libpq-dev  # libpq: the PostgreSQL backend of the account-database library db.so (dbstore/)
  libvectorscan-dev  # Vectorscan: the rule engine's patterns searched together, one pass over each text (antispam/rules/rule_matcher.h)
)

demo=(
  python3  # the demo's POP3 server and the independent readers it prints with (scripts/demo_pop3.py, tests/*_reader.py)
)

test=(
  python3  # the checks of tests/ and the CMake test suite's interpreter (tests/CMakeLists.txt)
  libgtest-dev libgmock-dev  # GoogleTest: every test program (cmake/modules.cmake, tests/)
  libbenchmark-dev  # Google Benchmark: bench/ and the module benchmarks (`make bench`)
  dnsmasq-base bind9-dnsutils  # dnsmasq and dig: the DNS peer test and benchmark (tests/dns_peer_test.cpp)
  python3-pycryptodome  # cipher modes checked against pycryptodome (tests/crypto_check.py)
  openssl  # the openssl program: test certificates and s_server (tests/tls_peer_test.cpp, tests/http_peer_test.cpp)
  libotp0-heimdal  # Heimdal's OTP library, the one-time password peer (tests/otp_check.py)
  slapd ldap-utils  # slapd and ldapwhoami: the directory-bind peer test (tests/directory_bind_peer_test.cpp)
  dovecot-pop3d dovecot-imapd  # the remote mailbox servers of the POP3 and IMAP client tests (tests/remote_mailbox_peer_test.cpp)
  libpam-wrapper  # pam_wrapper and pam_matrix: the system-logon test through PAM (tests/system_logon_pam_test.cpp)
  clang libclang-rt-14-dev  # clang and its libFuzzer and sanitizer run times: `make fuzz` and the fuzz smoke of .ci/run
  strace  # what the installed host writes, checked by tests/install_check.py
  libxml2-utils  # xmllint: written XML checked for well-formedness (tests/xml_check.py)
  pcre2-utils  # pcre2test: regular-expression flags checked against PCRE2's own tester (tests/regex_check.py)
  postgresql  # initdb, pg_ctl and the server: the PostgreSQL peer of the db.so tests and benchmark (tests/pg_peer.sh)
  fp-compiler  # Free Pascal: the generated apiconst.pas compiled and checked (tests/fpc_apiconst_test.cpp)
  dnsmasq-base  # the block-list zones and PTR records of tests/block_lists_peer_test.cpp
  python3-aiosmtpd  # the SMTP server (AUTH CRAM-MD5, LOGIN, PLAIN) that the Mailer sends to (tests/smtp_peer.py, tests/mailer_peer_test.cpp)
  # python3-aiosmtpd (above) also receives what the outgoing queue's runner sends (tests/queue_runner.py)
  dovecot-core  # dovecot-lda into a Maildir: the anchor of the mailbox store benchmark (bench/mailbox_store_bench.cpp)
  bogofilter  # the combined spam probability of the word database checked against bogofilter's (tests/bogofilter_oracle_test.cpp, bench/spam_classifier_bench.cpp)
  python3-scipy  # lgamma and gammainc: the gamma and chi-square functions checked (antispam/bayes/gamma_chi_square_test.cpp)
  libmail-dkim-perl  # Mail::DKIM: the second opinion on DomainKeys signatures (tests/dkim_check.pl)
  libmail-srs-perl  # Mail::SRS: the second opinion on reading SRS addresses back (tests/srs_check.pl)
  sqlite3  # the sqlite3 program reads the challenge-response sender states (tests/challenge_road_test.cpp)
  spamassassin  # its rule files and `spamassassin -L`: the load fixture and oracle of the rule engine (tests/rule_engine_peer_test.cpp)
  python3-spf python3-yaml  # pyspf and the RFC 7208 test suite in its documentation: the SPF scenarios and second opinion (tests/spf_peer_test.cpp, bench/spf_bench.cpp)
  fetchmail  # fetches from Dovecot into dovecot-lda: the anchor of the download delivery benchmark (bench/download_delivery_bench.cpp)
  sharutils  # uuencode and uudecode: the uuencoded blocks of the attachment corpus and their reference (tests/attachment_corpus.py)
  ripmime  # the anchor of the attachment extraction benchmark (bench/attachments_bench.cpp)
  dovecot-lmtpd  # Dovecot's LMTP server: the one-process anchor of the delivery benchmarks (bench/bench_support.h)
  dovecot-sqlite  # the SQLite driver of Dovecot's sql passdb: the login anchor of the account database benchmark (bench/account_db_bench.cpp)
  clamav clamav-daemon clamdscan libclamav-dev  # clamscan, clamd with clamdscan and libclamav behind a test engine; sigtool makes their signatures (tests/clamav_peer_test.cpp, bench/virus_scan_bench.cpp)
  spamd spamc  # SpamAssassin's daemon and client, kept up beside the rule engine and the anti-spam check (bench/rule_engine_bench.cpp, bench/spam_check_bench.cpp)
  xz-utils  # the benchmarks' message corpus is unpacked from bench/data/corpus.tar.xz
)

usage() { echo "usage: deps.sh [build|demo|test] | deps.sh --list build|demo|test" >&2; exit 2; }
list=0
if [[ ${1:-} == --list ]]; then
  list=1
  shift
  [[ $# -eq 1 ]] || usage
fi
[[ $# -le 1 ]] || usage
case "${1:-test}" in
  build) packages=("${build[@]}") ;;
  demo) packages=("${build[@]}" "${demo[@]}") ;;
  test) packages=("${build[@]}" "${demo[@]}" "${test[@]}") ;;
  *) usage ;;
esac
if (( list )); then
  printf '%s\n' "${packages[@]}" | awk '!seen[$0]++'
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0
echo "installing: ${missing[*]}"
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
# The test peers (slapd, dnsmasq) are started by the tests with their own
# configuration; no system service may be started by their installation.
policy=/usr/sbin/policy-rc.d
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  trap '$sudo rm -f "$policy"' EXIT
fi
# freshclam (pulled in by clamav) never runs: the ClamAV tests bring their
# own signatures and no updater may fetch the official ones.
echo "clamav-freshclam clamav-freshclam/autoupdate_freshclam select manual" | $sudo debconf-set-selections
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
