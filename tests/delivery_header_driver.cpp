// delivery_header_driver - writes the header blocks that delivery composes
// (Received lines, system-message heads, template-made heads) into a folder
// for delivery_header_check.py, which parses each with Python's email
// package. Each case NAME gets NAME.eml (header, empty line, body) and
// NAME.fields (the field names the header must hold, in order, one a line;
// a line "for" when the Received line must name one recipient).
//
//   delivery_header_driver OUT_FOLDER
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/codecs/base64.h"
#include "base/files/system_unit.h"
#include "base/test_support.h"
#include "delivery/connection.h"
#include "delivery/templates.h"
#include "delivery/text_out.h"
#include "tests/installation_for_check.h"

namespace {

class FakePeer : public delivery::PeerSocket {
 public:
  std::string RemoteAddress() override { return "198.51.100.7"; }
  std::string LocalAddress() override { return "192.0.2.1"; }
};

std::string out_dir;

void Case(const std::string& name, const std::string& header, const std::vector<std::string>& fields,
          const std::string& body = "body line\r\n") {
  base::WriteFileForTest(out_dir + "/" + name + ".eml", header + "\r\n" + body);
  std::string f;
  for (const std::string& x : fields) f += x + "\n";
  base::WriteFileForTest(out_dir + "/" + name + ".fields", f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_FOLDER\n", argv[0]);
    return 2;
  }
  out_dir = argv[1];
  base::TempDirForTest dir;
  const std::string temp = checks::InstallationForCheck(dir.path());
  if (temp.empty()) return 1;
  FakePeer peer;

  {
    delivery::Connection conn;
    conn.authenticated = true;
    conn.secure = true;
    Case("received_one_asmtp_ssl",
         delivery::BuildReceivedHeader(&peer, "helo.example.net", "<ann@example.com>", &conn),
         {"Received", "for"});
  }
  {
    delivery::Connection conn;
    conn.extended = true;
    Case("received_two_esmtp",
         delivery::BuildReceivedHeader(&peer, "helo.example.net", "<a@example.com>;<b@example.com>;", &conn),
         {"Received"});
  }
  {
    delivery::Connection conn;
    Case("received_forged_helo",
         delivery::BuildReceivedHeader(&peer, "x\r\nX-Injected: yes\r\n", "<ann@example.com>", &conn),
         {"Received", "for"});
  }
  {
    delivery::StringOut out;
    delivery::WriteMessageHeader(out, "\"Mail Delivery\" <MAILER-DAEMON@example.com>", "<ann@example.com>",
                                 "Delivery report", nullptr, false, false);
    Case("system_head", out.text(),
         {"Received", "for", "Date", "From", "To", "Message-Id", "Auto-Submitted", "Subject"});
  }
  {
    delivery::StringOut out;
    delivery::WriteMessageHeader(out, "<a@example.com>\r\nX-Evil: 1", "<ann@example.com>\r\nBcc: x@evil.example",
                                 "Hi\r\nBcc: x@evil.example", &peer, false, false);
    Case("system_head_forged_values", out.text(),
         {"Received", "for", "Date", "From", "To", "Message-Id", "Auto-Submitted", "Subject"});
  }
  {
    // A reply template whose subject command takes a subject holding an
    // encoded line break, with two header commands and a part boundary.
    const std::string msg = dir.path() + "/source.eml";
    base::WriteFileForTest(msg, "From: ann@example.com\r\nSubject: =?utf-8?b?" +
                                    base::EncodeBase64("Hello\r\nBcc: x@evil.example") + "?=\r\n\r\nbody\r\n");
    delivery::Connection source;
    source.message_file = msg;
    delivery::Connection reply;
    std::string subject = "Notice", to = "<ann@example.com>", from = "<>";
    delivery::StringOut out;
    delivery::WriteTemplateMessage(reply,
                                   "$$SetSubject Re: %%Subject%%$$\r\n$$SetHeader X-A: 1$$\r\n"
                                   "$$SetHeader X-B: %%Subject%%$$\r\n$$SetPartBoundary b-1$$\r\n",
                                   &source, false, nullptr, subject, to, from, out);
    Case("template_head", out.text(),
         {"Received", "for", "Date", "From", "To", "Message-Id", "Auto-Submitted", "Subject", "X-A", "X-B",
          "Content-Type", "MIME-Version"},
         "--b-1\r\nContent-Type: text/plain\r\n\r\nbody line\r\n--b-1--\r\n");
  }
  store::TheConfig().Reset();
  return 0;
}
