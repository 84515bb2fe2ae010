// libFuzzer target for ReadMailboxList: any text is read without a crash,
// hang or read out of bounds; every mailbox it gives has a local part and
// a domain made of the input's own bytes; the mailboxes written back as a
// plain list ("local@domain, ...") read as the same mailboxes; and the
// input as a display name (MailboxText) reads as the one mailbox written.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fuzz_support.h"
#include "base/text/mailbox_list.h"

namespace {

std::string Written(const std::vector<base::Mailbox>& list) {
  std::string out;
  for (const base::Mailbox& m : list) {
    if (!out.empty()) out += ", ";
    out += m.local_part + "@" + m.domain;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const base::Result<std::vector<base::Mailbox>> named =
      base::ReadMailboxList(base::MailboxText(in.substr(0, 1024), "MAILER-DAEMON@example.com"));
  FUZZ_CHECK(named.ok() && named->size() == 1 && (*named)[0].local_part == "MAILER-DAEMON" &&
             (*named)[0].domain == "example.com" && !(*named)[0].routed);
  base::MailboxListLimits tight;
  tight.max_comment_depth = 4;
  tight.max_mailboxes = 8;
  (void)base::ReadMailboxList(in, tight);

  const base::Result<std::vector<base::Mailbox>> list = base::ReadMailboxList(in);
  if (!list) {
    FUZZ_CHECK(!list.error().message.empty());
    return 0;
  }
  size_t bytes = 0;
  for (const base::Mailbox& m : *list) {
    FUZZ_CHECK(!m.local_part.empty() && !m.domain.empty());
    FUZZ_CHECK(m.domain_literal == (m.domain.front() == '['));
    bytes += m.local_part.size() + m.domain.size() + 1;
  }
  FUZZ_CHECK(bytes <= in.size());
  if (list->empty()) return 0;
  const base::Result<std::vector<base::Mailbox>> again = base::ReadMailboxList(Written(*list));
  FUZZ_CHECK(again.ok() && again->size() == list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    FUZZ_CHECK((*again)[i].local_part == (*list)[i].local_part && (*again)[i].domain == (*list)[i].domain);
    FUZZ_CHECK(!(*again)[i].routed);
  }
  return 0;
}
