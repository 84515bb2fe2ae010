// content_filters.cpp - the content-filter file loader and the global list.
#include "delivery/filters/content_filters.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "base/numbers.h"
#include "base/text/xml.h"

namespace delivery {

namespace {

// The decoded text of the child `name` of `node` ("" when absent).
std::string Text(const base::XMLObject& node, std::string_view name) { return node.GetChildText(name); }

uint8_t Bool(const base::XMLObject& node, std::string_view name) {
  return base::StrToBoolXML(Text(node, name)) ? 1 : 0;
}

// StrToNum kept in the field's width: only the low bits remain.
uint8_t Byte(const base::XMLObject& node, std::string_view name) {
  // Going through uint32_t makes the wrap well defined: "300" is kept as 44 and "-1" as 255.
  return static_cast<uint8_t>(static_cast<uint32_t>(base::StrToNum(Text(node, name))));
}
uint16_t Word(const base::XMLObject& node, std::string_view name) {
  // Here "65537" is kept as 1 and "-1" as 65535.
  return static_cast<uint16_t>(static_cast<uint32_t>(base::StrToNum(Text(node, name))));
}
int32_t Int(const base::XMLObject& node, std::string_view name) { return base::StrToNum(Text(node, name)); }

// A size threshold is a count of bytes: a number written with a minus
// sign reads as its magnitude ("-5" is 5, as "-5x" already is); every other
// text reads as StrToNum reads it.
int32_t Size(const base::XMLObject& node, std::string_view name) {
  const std::string text = Text(node, name);
  // Held in 64 bits so that the negation below cannot overflow.
  const int64_t v = base::StrToNum(text);
  const size_t first = text.find_first_not_of(' ');
  // The sign is looked up in the text, because the number alone does not show how it was written.
  // A negative value whose text does not start with "-" is returned unchanged.
  if (v >= 0 || first == std::string::npos || text[first] != '-') return static_cast<int32_t>(v);
  // "-2147483648" negates to 2147483648, one more than the field can hold, and is capped at
  // 2147483647.
  return static_cast<int32_t>(std::min<int64_t>(-v, INT32_MAX));
}

std::string Short(const base::XMLObject& node, std::string_view name, size_t capacity) {
  return std::string(base::Utf8Cut(Text(node, name), capacity));
}

// Absent elements read as zero, so an empty "CONDITION" becomes a text test (kind 0) with an empty
// pattern, joined with OR.
ContentFilterCondition ReadCondition(const base::XMLObject& c) {
  ContentFilterCondition out;
  out.JoinAnd = Bool(c, "AND");
  out.LogicalNot = Bool(c, "LOGICALNOT");
  out.BracketsLeft = Word(c, "BRACKETSLEFT");
  out.BracketsRight = Word(c, "BRACKETSRIGHT");
  // Any byte value can arrive here, not only the values of ConditionKind.
  out.Expression = Byte(c, "EXPRESSION");
  out.HeaderType = Byte(c, "HEADERTYPE");
  out.ContainType = Byte(c, "CONTAINTYPE");
  out.Contain = Short(c, "CONTAIN", kConditionTextCapacity);
  out.DummyString = Short(c, "DUMMYSTRING", kConditionTextCapacity);
  out.CaseFlags = Byte(c, "CASE");
  out.MessageSizeSmaller = Bool(c, "MESSAGESIZESMALLER");
  // Size is applied whatever the kind, so program kinds and address flags written with a minus
  // sign also lose it: "-1" is stored as 1.
  out.Threshold = Size(c, "MESSAGESIZE");
  return out;
}

// Fills a freshly constructed record: the blocks for optional elements write nothing when their
// element is absent, so values from an earlier use would survive.
void ReadActions(const base::XMLObject& e, ContentFilterActions& a) {
  a.Accept = Bool(e, "ACCEPT");
  a.Reject = Bool(e, "REJECT");
  a.Delete = Bool(e, "DELETE");
  a.MarkGenuine = Bool(e, "MARKGENUINE");
  a.MarkSpam = Bool(e, "MARKSPAM");
  // The sense is inverted: a filter without "STOP" lets the scan go on, so the default of 0 in the
  // struct is replaced by 1 for such a filter.
  a.ContinueAfterMatch = Bool(e, "STOP") ? 0 : 1;
  a.Execute = Bool(e, "EXECUTE");
  a.ExecuteFilter = Text(e, "EXECUTEFILTER");
  a.ExternalFilterType = Byte(e, "EXTERNALFILTERTYPE");
  a.Forward = Text(e, "FORWARD");
  a.TarpitSender = Bool(e, "TARPITSENDER");
  a.FixRFC822 = Bool(e, "FIXRFC822");
  a.SMTPResponse = Bool(e, "SMTPRESPONSE");
  a.SMTPMessage = Text(e, "SMTPMESSAGE");
  a.StripAll = Bool(e, "STRIPALL");

  // Presence alone sets the Has byte, so an empty "RESPOND" counts with empty texts. The texts are
  // read from the child element, which keeps its "FROM" and "SUBJECT" apart from those of
  // "SENDMESSAGE".
  if (const base::XMLObject* r = e.FindChild("RESPOND")) {
    a.HasRespond = 1;
    a.RespondFrom = Text(*r, "FROM");
    a.RespondSubject = Text(*r, "SUBJECT");
    a.RespondIsFile = Bool(*r, "TYPE");
    a.RespondMessage = Text(*r, "MSG");
    a.RespondSendType = Byte(*r, "RESPONDSENDTYPE");
  }
  if (const base::XMLObject* s = e.FindChild("SENDMESSAGE")) {
    a.HasSendMessage = 1;
    a.SendFrom = Text(*s, "FROM");
    a.SendTo = Text(*s, "TO");
    a.SendSubject = Text(*s, "SUBJECT");
    a.SendIsFile = Bool(*s, "TYPE");
    a.SendMessageText = Text(*s, "MSG");
  }
  if (const base::XMLObject* h = e.FindChild("HEADER")) {
    a.HasHeader = 1;
    a.HeaderEdits = Text(*h, "VAL");
    if (a.HeaderEdits.empty()) a.HeaderEdits = Text(*h, "VALUE");
  }
  if (const base::XMLObject* hf = e.FindChild("HEADERFOOTER")) {
    a.HasHeaderFooter = 1;
    a.HeaderFile = Text(*hf, "HEADERFILE");
    a.FooterFile = Text(*hf, "FOOTERFILE");
  }
  if (const base::XMLObject* cm = e.FindChild("COPYMESSAGE")) {
    a.HasCopyMessage = 1;
    a.CopyMessageTo = Text(*cm, "COPYMESSAGETO");
  }
  if (const base::XMLObject* ap = e.FindChild("APPEND")) {
    a.HasAppend = 1;
    a.AppendText = Text(*ap, "APPENDTEXT");
    a.AppendFileName = Text(*ap, "APPENDFILE");
    a.AppendRewrite = Bool(*ap, "APPENDREWRITE");
  }
  if (const base::XMLObject* ex = e.FindChild("EXTRACT")) {
    a.HasExtract = 1;
    a.ExtractTo = Text(*ex, "EXTRACTTO");
    a.ExtractPackage = Byte(*ex, "EXTRACTPACKAGE");
  }
}

// Appends to `filters`, and both the limit and the result look at its total size, so the callers
// clear it first.
bool FromTree(const base::XMLObject& root, ContentFilters& filters, const ContentFilterLimits& limits) {
  const base::XMLObject* list = root.FindChild("CONTENTFILTER");
  if (list == nullptr) return false;
  for (const auto& element : list->Children) {
    // Reaching the limit is no failure: the filters read so far are kept and the result is still
    // true.
    if (filters.size() >= limits.max_filters) break;
    const base::XMLObject& e = *element;
    // The reference holds only for this pass, since the next emplace_back may move the items.
    ContentFilterItem& item = filters.emplace_back();
    item.Active = Bool(e, "ACTIVE");
    item.Title = Short(e, "TITLE", kFilterTitleCapacity);
    item.ID = Int(e, "ID");
    item.ReadOnly = Bool(e, "READONLY");
    for (const auto& child : e.Children) {
      // Other children are skipped here and looked up by name in ReadActions. Conditions keep
      // their file order, on which the joins and brackets depend.
      if (child->Name != "CONDITION") continue;
      // Leaves only the inner loop, so a filter with too many conditions still gets its actions.
      if (item.Conditions.size() >= limits.max_conditions) break;
      item.Conditions.push_back(ReadCondition(*child));
    }
    ReadActions(e, item.Actions);
  }
  return !filters.empty();
}

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
std::mutex& GlobalMutex() {
  static std::mutex mu;
  return mu;
}

// Hands out a reference to the shared pointer itself, so callers must hold GlobalMutex while they
// copy or swap it. It starts with an empty list instead of null, which lets readers dereference a
// snapshot without a test.
std::shared_ptr<const ContentFilters>& GlobalList() {
  static std::shared_ptr<const ContentFilters> list = std::make_shared<const ContentFilters>();
  return list;
}

}  // namespace

bool LoadContentFilters(std::string_view file_name, ContentFilters& filters, const ContentFilterLimits& limits) {
  // Cleared before loading, so that a failed load cannot leave the filters of an earlier file
  // behind.
  filters.clear();
  base::XMLObject root;
  if (!root.LoadFromFile(file_name, limits.xml)) return false;
  return FromTree(root, filters, limits);
}

bool LoadContentFiltersFromString(std::string_view xml, ContentFilters& filters, const ContentFilterLimits& limits) {
  filters.clear();
  base::XMLObject root;
  if (!root.LoadFromString(xml, limits.xml)) return false;
  return FromTree(root, filters, limits);
}

void ClearContentFilters(ContentFilters& filters) {
  filters.clear();
  // clear() keeps the capacity; this asks the vector to give the memory back too, a request the
  // library need not honour.
  filters.shrink_to_fit();
}

std::shared_ptr<const ContentFilters> GlobalContentFilters() {
  std::lock_guard<std::mutex> lock(GlobalMutex());
  // The returned copy is made before the lock is released, and its reference count keeps the list
  // alive after a later replacement.
  return GlobalList();
}

void SetGlobalContentFilters(ContentFilters filters) {
  // Built before the lock is taken, so readers wait only for the pointer swap.
  auto next = std::make_shared<const ContentFilters>(std::move(filters));
  std::lock_guard<std::mutex> lock(GlobalMutex());
  // After the swap `next` holds the old list. It was declared before the lock and is therefore
  // destroyed after the unlock, so freeing a large list does not block readers.
  GlobalList().swap(next);
}

}  // namespace delivery
