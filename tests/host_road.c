/* host_road.c - a host of the anti-spam and anti-virus engines, built
 * against an installed copy of the libraries only (<api.h>, <mshost.h> and
 * libapi.so through pkg-config), as a server that downloads remote accounts
 * writes one.
 *
 *   host_road INSTALL SERVER PROTOCOL on SCANNER PARAMETERS CODES BLOCKED
 *   host_road INSTALL SERVER PROTOCOL off
 *
 * Loads INSTALL; with "on" switches the anti-spam engine on (learning off),
 * installs a spam counter and the scan configuration (the program SCANNER
 * with PARAMETERS and the exit CODES meaning infected, the blocked
 * extension BLOCKED, the engines not asked); with "off" switches the engine
 * off and empties the scan configuration. Reads back what is in force, then
 * downloads remote account 0 from SERVER with PROTOCOL ("pop3" or "imap")
 * and prints:
 *
 *   antispam FLAGS counter 0|1
 *   scan SCANNERS BLOCKED ENGINES
 *   scanner COMMAND|PARAMETERS|CODES       (with "on")
 *   blocked EXTENSION                      (with "on")
 *   download RESULT downloaded N spam-counted K
 *
 * Exit status 0 when every call answered as expected, 1 otherwise (the
 * failed call is printed), 2 for a wrong command line.
 */
#include <api.h>
#include <mshost.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int failed;

static void expect(int32_t got, int32_t want, const char* what) {
  if (got != want) {
    ++failed;
    printf("FAILED: %s: got %d, want %d\n", what, (int)got, (int)want);
  }
}

static void count_spam(void* context) { ++*(int32_t*)context; }

int main(int argc, char** argv) {
  const int on = argc == 9 && strcmp(argv[4], "on") == 0;
  const int off = argc == 5 && strcmp(argv[4], "off") == 0;
  if ((!on && !off) || (strcmp(argv[3], "pop3") != 0 && strcmp(argv[3], "imap") != 0)) {
    fprintf(stderr,
            "usage: host_road INSTALL SERVER pop3|imap on SCANNER PARAMETERS CODES BLOCKED\n"
            "       host_road INSTALL SERVER pop3|imap off\n");
    return 2;
  }
  const int32_t protocol = strcmp(argv[3], "imap") == 0 ? MSHOST_IMAP : MSHOST_POP3;
  expect(Init(argv[1]), API_OK, "Init");

  int32_t spam_counted = 0;
  if (on) {
    expect(MsHostSetAntiSpam(MSHOST_ANTISPAM_ACTIVE | MSHOST_ANTISPAM_NO_AUTO_LEARN), MSHOST_OK, "MsHostSetAntiSpam");
    expect(MsHostSetSpamCounter(count_spam, &spam_counted), MSHOST_OK, "MsHostSetSpamCounter");
    MsHostScanner scanner = {argv[5], argv[6], argv[7], 0, NULL, 0};
    const char* blocked[] = {argv[8]};
    MsHostScanConfiguration scan = {&scanner, 1, blocked, 1, 0};
    expect(MsHostSetScanConfiguration(&scan), MSHOST_OK, "MsHostSetScanConfiguration");
  } else {
    expect(MsHostSetAntiSpam(0), MSHOST_OK, "MsHostSetAntiSpam");
    expect(MsHostSetSpamCounter(NULL, NULL), MSHOST_OK, "MsHostSetSpamCounter");
    MsHostScanConfiguration scan = {NULL, 0, NULL, 0, 0};
    expect(MsHostSetScanConfiguration(&scan), MSHOST_OK, "MsHostSetScanConfiguration");
  }

  printf("antispam %d counter %d\n", (int)MsHostGetAntiSpam(), (int)MsHostHasSpamCounter());
  MsHostScanSummary summary;
  expect(MsHostGetScanSummary(&summary), MSHOST_OK, "MsHostGetScanSummary");
  printf("scan %d %d %d\n", (int)summary.scanner_count, (int)summary.blocked_count, (int)summary.use_engines);
  for (int32_t i = 0; i < summary.scanner_count; ++i) {
    MsHostScannerInfo info;
    expect(MsHostGetScanner(i, &info), MSHOST_OK, "MsHostGetScanner");
    printf("scanner %s|%s|%s\n", info.command, info.parameters, info.codes);
  }
  for (int32_t i = 0; i < summary.blocked_count; ++i) {
    char ext[256];
    if (MsHostGetBlockedExtension(i, ext, (int32_t)sizeof ext) < 0) {
      expect(-1, 0, "MsHostGetBlockedExtension");
    } else {
      printf("blocked %s\n", ext);
    }
  }

  int32_t downloaded = -1;
  const int32_t result = MsHostDownloadRemoteAccount(0, argv[2], protocol, &downloaded);
  printf("download %d downloaded %d spam-counted %d\n", (int)result, (int)downloaded, (int)spam_counted);
  expect(result, MSHOST_OK, "MsHostDownloadRemoteAccount");
  Done();
  return failed == 0 ? 0 : 1;
}
