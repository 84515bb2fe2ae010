#include "delivery/instant_messages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "base/date_time.h"
#include "base/files/fd_io.h"
#include "base/files/paths.h"
#include "base/numbers.h"
#include "base/text/xml.h"
#include "net/component_control.h"
#include "net/components.h"
#include "store/accounts/account_file.h"
#include "store/accounts/account_lookup.h"

namespace delivery {

namespace {

constexpr size_t kAddressCapacity = 255;
constexpr size_t kFirstLineCapacity = 255;
constexpr std::string_view kDefaultElement = "message";
constexpr std::string_view kImFolder = "~im";

// `s` in UTF-8 (bytes that are not UTF-8 taken as Latin-1) without the
// characters XML cannot carry, so the queue always parses.
std::string WithoutControls(std::string_view s) { return base::XMLChars(s); }

// Adds an attribute whose value is plain text, unless its name is no XML
// name or is taken already.
void AddPlainAttribute(base::XMLObject& e, std::string_view name, std::string_view value) {
  if (!base::IsXMLName(name)) return;
  for (const base::XMLAttribute& a : e.Attributes) {
    if (a.Name == name) return;
  }
  e.AddAttribute(name, WithoutControls(value), true);
}

// The raw content as the caller gave it when it is well-formed content of
// an element (markup included, in its order); otherwise it is text, and
// is escaped once. Either way it cannot end the message element early.
std::string RawContent(std::string_view raw) {
  const std::string chars = WithoutControls(raw);
  if (base::IsWellFormedXML(chars, false)) return chars;
  return base::XMLEncode(chars);
}

// The first line of the file `name` of the folder `dir`, at most kFirstLineCapacity bytes; "" when it
// cannot be read.
std::string FirstLine(int dir, const char* name) {
  base::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  char buf[kFirstLineCapacity];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return {};
  std::string_view text(buf, static_cast<size_t>(n));
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

// Appends `bytes` to the queue file of the "~im" folder of the mailbox
// folder `mailbox`, the folder opened beneath it without following a link,
// in one write under an exclusive lock; a failed write is cut back off.
// True when every byte is in the file.
bool AppendToQueue(const std::string& mailbox, std::string_view bytes) {
  base::Result<base::UniqueFd> folder = base::OpenFolderBeneath(mailbox, kImFolder, false);
  if (!folder) return false;
  base::UniqueFd fd(::openat(folder->get(), "pending.dat",
                             O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX) != 0) return false;
  if (::fstat(fd.get(), &st) != 0) return false;
  const off_t before = st.st_size;
  if (!base::WriteAll(fd.get(), bytes)) {
    // Half an element would break every element after it.
    (void)::ftruncate(fd.get(), before);
    return false;
  }
  return ::fsync(fd.get()) == 0;
}

}  // namespace

bool GetIMUserInfo(std::string_view address, store::UserRecord& account, std::string& last_file, int32_t& number) {
  account = store::UserRecord();
  last_file.clear();
  number = 0;
  try {
    store::UserRecord found;
    if (!store::FindUserByAddress(address, found, true)) return false;
    base::Result<std::string> box = store::MailboxPath(found.MailboxFolder(), false, "");
    if (!box) return false;
    const std::string file = base::NativePath(*box + "~im\\last.dat");
    // The "~im" folder is the user's: a link there is not followed.
    base::Result<base::UniqueFd> folder = base::OpenFolderBeneath(*box, kImFolder, false);
    struct stat st {};
    if (!folder || ::fstatat(folder->get(), "last.dat", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return false;
    }
    account = found;
    last_file = file;
    number = base::StrToNum(FirstLine(folder->get(), "last.dat"));
    return true;
  } catch (...) {
    account = store::UserRecord();
    last_file.clear();
    number = 0;
    return false;
  }
}

std::string BuildInstantMessageElement(std::string_view from, std::string_view to, std::string_view subject,
                                       const IMMessageAttributes& attributes, std::string_view element_name,
                                       std::string_view raw, std::string_view type, std::string_view body,
                                       std::string_view stamp) {
  const std::string_view name = element_name.empty() ? kDefaultElement : element_name;
  if (!base::IsXMLName(name)) return {};
  base::XMLObject e;
  e.Name = std::string(name);
  AddPlainAttribute(e, "from", from);
  AddPlainAttribute(e, "to", to);
  AddPlainAttribute(e, "type", type);
  for (const IMMessageAttribute& a : attributes) AddPlainAttribute(e, a.name, a.value);
  if (!subject.empty()) e.AddChild("subject", WithoutControls(subject), true);
  e.AddChild("body", WithoutControls(body), true);
  std::string text = e.SaveToString(false);
  // The element is written by hand around its children so that the raw
  // content and the delay stamp follow the body in this order.
  base::XMLObject delay;
  delay.Name = "x";
  AddPlainAttribute(delay, "from", from);
  AddPlainAttribute(delay, "stamp", stamp);
  AddPlainAttribute(delay, "xmlns", "jabber:x:delay");
  const std::string tail = RawContent(raw) + delay.SaveToString(false) + "</" + std::string(name) + ">";
  // SaveToString closed the element after the body ("</name>"); the raw
  // content and the stamp go before that end tag.
  const std::string end_tag = "</" + std::string(name) + ">";
  text.resize(text.size() - end_tag.size());
  return text + tail;
}

std::string InstantMessageStampNow() {
  const base::DateParts p = base::DecodeDateTime(base::LocalNow());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

bool StoreInstantMessage(std::string_view from, std::string_view to, std::string_view subject,
                         const IMMessageAttributes& attributes, std::string_view element_name, std::string_view raw,
                         std::string_view type, std::string_view body) {
  store::UserRecord account;
  std::string last_file;
  int32_t number = 0;
  if (!GetIMUserInfo(base::Utf8Cut(to, kAddressCapacity), account, last_file, number)) return false;
  bool stored = false;
  try {
    const std::string element = BuildInstantMessageElement(from, to, subject, attributes, element_name, raw, type,
                                                           body, InstantMessageStampNow());
    if (element.empty()) return false;
    base::Result<std::string> box = store::MailboxPath(account.MailboxFolder(), false, "");
    stored = box && AppendToQueue(*box, element);
  } catch (...) {
    return stored;
  }
  if (number != 0) {
    (void)net::NotifyService(net::kComponentIm, net::WM_IMNEWMESSAGE, static_cast<uint32_t>(number), 0);
  }
  return stored;
}

}  // namespace delivery
