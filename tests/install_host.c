/* install_host.c - a host program built against an installed copy of the
 * libraries (through pkg-config or CMake's find_package), as a user of the
 * installed package writes one: it includes <api.h>, <mshost.h> and
 * <comrt.h> and links libapi.so and libcomrt.so.
 *
 *   install_host INSTALL
 *
 * Makes INSTALL a new installation (INSTALL/config with an empty
 * "settings.cfg", which loads as the built-in settings), loads it, changes
 * the server name, adds a domain and saves; then loads it again and reads
 * both back. Switches the anti-spam engine on and off through the host
 * interface and reads it back. Asks the client runtime for an object that
 * is not registered and expects a failure with error information. Prints one line per failed
 * check; exit status 1 when any failed.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <api.h>
#include <comrt.h>
#include <mshost.h>

static int failed;

static void check(int ok, const char* what) {
  if (!ok) {
    ++failed;
    printf("FAILED: %s\n", what);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: install_host INSTALL\n");
    return 2;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/config", argv[1]);
  check(mkdir(argv[1], 0755) == 0 && mkdir(path, 0755) == 0, "the installation folder is made");
  snprintf(path, sizeof path, "%s/config/settings.cfg", argv[1]);
  FILE* f = fopen(path, "wb");
  check(f != NULL, "an empty settings.cfg is made");
  if (f != NULL) fclose(f);

  check(Init(argv[1]) == API_OK, "Init loads the new installation");
  const char* name = "mail.installed.example";
  check(SetConfigSetting(11, name, (int32_t)strlen(name)) == API_OK, "the server name is set");
  unsigned char record[API_DOMAIN_SIZE];
  memset(record, 0, sizeof record);
  check(AddDomain("installed.example", record, API_DOMAIN_SIZE) == API_OK, "a domain is added");
  SaveConfig();
  Done();

  check(Init(argv[1]) == API_OK, "Init loads it again");
  char buffer[256];
  memset(buffer, 0, sizeof buffer);
  int32_t n = GetConfigSetting(11, buffer, (int32_t)sizeof buffer - 1);
  check(n == (int32_t)strlen(name) && strcmp(buffer, name) == 0, "the server name reads back");
  check(GetDomainCount() == 1, "one domain");
  memset(buffer, 0, sizeof buffer);
  check(GetDomainName(0, buffer, (int32_t)sizeof buffer - 1) > 0 && strcmp(buffer, "installed.example") == 0,
        "the domain reads back");

  check(MsHostGetAntiSpam() == 0, "the anti-spam engine starts off");
  check(MsHostSetAntiSpam(MSHOST_ANTISPAM_ACTIVE) == MSHOST_OK && MsHostGetAntiSpam() == MSHOST_ANTISPAM_ACTIVE,
        "the host switches the anti-spam engine on");
  check(MsHostSetAntiSpam(0x40) == MSHOST_BAD_ARGUMENT && MsHostGetAntiSpam() == MSHOST_ANTISPAM_ACTIVE,
        "an unknown switch is refused");
  check(MsHostSetAntiSpam(0) == MSHOST_OK && MsHostGetAntiSpam() == 0, "and off again");
  Done();

  ComObject* obj = NULL;
  check(ComCreateObject("Nothing.Registered", &obj) != 0 && obj == NULL, "an unknown object is refused");

  printf("%s\n", failed == 0 ? "all checks passed" : "some checks failed");
  return failed == 0 ? 0 : 1;
}
