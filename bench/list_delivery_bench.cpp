// list_delivery_bench - one posting to a mailing list of local members
// (DeliverToMailingList, the list thread's batches of 100 into folder-form
// mailboxes), beside Dovecot delivering the same message to every member:
// - its LMTP server (one process for all, one connection, a transaction per
//   100 members, as our thread batches them: equal work) for a list of
//   10 000 members (MAILSUITE_LIST_BENCH_MEMBERS sets another count);
// - its LDA (dovecot-lda, one process per member, as an MTA runs it) for a
//   list of 1 000 members (MAILSUITE_LIST_BENCH_LDA_MEMBERS), every member
//   on both sides.
// Every copy is flushed on every side, its file and the folder that names
// it; the flush calls of each side (strace) are counted on a posting to 20
// members before the turns and printed in the ratio line. Each benchmark
// takes five turns, the sides alternating; each ratio is the anchor's
// time over ours for the same copies.
//
// The third benchmark posts to a list of as many remote members (100 per
// domain): their copies become one queue file per domain for the SMTP
// component, beside the same queue files (envelope and message) written
// plainly: write, fsync, rename.
//
// The fourth is the list server's confirmation file: 50 JOINs (confirmation
// mode 1, 50 addresses, five messages of kMaxCommandsPerMessage JOINs)
// while 20 000 requests wait, 1 000 of them (the limit) for the list the
// JOINs name, beside the same messages with none waiting; all 50 are
// stored, the list's 50 oldest requests pushed out. Its ratio is the cost
// that the waiting requests add (the goal: at most three times).
//
// Without Dovecot (dovecot-core, dovecot-lmtpd) its comparisons are
// skipped, unless CI=true, which makes that a failure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "delivery/connection.h"
#include "delivery/lists/list_confirmations.h"
#include "delivery/lists/list_members.h"
#include "delivery/lists/list_server.h"
#include "delivery/lists/list_thread.h"
#include "delivery/lists/mailing_list.h"

namespace {

using base::Require;
namespace lo = delivery::list_field;

int Count(const char* variable, int fallback) {
  const char* n = std::getenv(variable);
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}
const int kMembers = Count("MAILSUITE_LIST_BENCH_MEMBERS", 10000);
const int kLdaMembers = std::min(kMembers, Count("MAILSUITE_LIST_BENCH_LDA_MEMBERS", 1000));
// The members whose copies' flush calls are counted before the turns.
const int kFlushSample = std::min(kMembers, 20);
constexpr int kTurns = 5;

std::string Member(int i) { return "user" + std::to_string(i) + "@example.com"; }

store::UserRecord List(const std::string& members_file) {
  store::UserRecord l;
  l.SetByte(store::user_offset::kAccountType, store::kMailingList);
  l.SetText(lo::kAliases, 255, "news");
  l.SetText(lo::kMembers, 255, members_file);
  return l;
}

struct Installation {
  bench::DeliveryInstallation inst{{.users = kMembers}};
  std::string plain = bench::PlainMessage("news@example.com");
  std::string message = inst.FlatFile("message.eml", plain);
  std::string lda_message = inst.PlainFile("lda.eml", plain);

  Installation() {
    std::string all, some, sample, remote;
    for (int i = 0; i < kMembers; ++i) {
      all += Member(i) + "\r\n";
      if (i < kLdaMembers) some += Member(i) + "\r\n";
      if (i < kFlushSample) sample += Member(i) + "\r\n";
      remote += "r" + std::to_string(i) + "@d" + std::to_string(i / 100) + ".example.net\r\n";
    }
    base::WriteFileForTest(inst.path() + "/config/members.txt", all);
    base::WriteFileForTest(inst.path() + "/config/some.txt", some);
    base::WriteFileForTest(inst.path() + "/config/sample.txt", sample);
    base::WriteFileForTest(inst.path() + "/config/remote.txt", remote);
  }

  // One posting; returns when its thread has delivered.
  void Post(const std::string& members_file) {
    delivery::Connection c;
    c.sender = "<bob@remote.org>";
    c.message_file = message;
    c.message_size = static_cast<int32_t>(plain.size() + 3);
    delivery::SetRecipients(c, "<news@example.com>");
    Require(delivery::DeliverToMailingList(c, List(members_file)), "the posting");
    delivery::WaitForListThreads();
  }
  size_t Stored(int user) const { return inst.Stored("user" + std::to_string(user)); }
};

// One installation for every benchmark (10 000 accounts take a while).
Installation& Inst() {
  static Installation inst;
  return inst;
}

bench::Side Ours(int members) {
  return {"ours", "a posting to " + std::to_string(members) + " members, folder-form mailboxes", bench::kOneProcess,
          bench::kFlushed};
}

void BM_PostingToListVsDovecotLmtp(benchmark::State& state) {
  Installation& inst = Inst();
  if (!bench::Have(state, bench::DovecotLmtp::Installed(), "Dovecot's LMTP server (dovecot-lmtpd)")) return;
  bench::DovecotLmtp lmtp;
  std::string why;
  Require(lmtp.Start(inst.inst.path() + "/lmtp", &why), why);
  const std::string flat = base::ReadFileForTest(inst.message);
  std::vector<std::vector<std::string>> batches;
  for (int i = 0; i < kMembers; i += 100) {
    batches.emplace_back();
    for (int k = i; k < std::min(kMembers, i + 100); ++k) batches.back().push_back(Member(k));
  }
  std::vector<std::string> sample;
  for (int k = 0; k < kFlushSample; ++k) sample.push_back(Member(k));
  const auto our_flushes = bench::CountFlushes({}, [&] { inst.Post("sample.txt"); });
  const auto lmtp_flushes =
      bench::CountFlushes({lmtp.pid()}, [&] { Require(lmtp.Send(flat, sample), "an LMTP transaction"); });
  // The sample's copies stay: the first member and, on a short list, the
  // last have one more.
  const int last_in_sample = kMembers - 1 < kFlushSample ? 1 : 0;
  int ours = 0, theirs = 0;
  bench::Sides("a posting to a list", "copies", kMembers)
      .Flushes(0, our_flushes, kFlushSample)
      .Flushes(1, lmtp_flushes, kFlushSample)
      .Ours(Ours(kMembers),
            [&] {
              inst.Post("members.txt");
              ++ours;
              Require(inst.Stored(0) == static_cast<size_t>(ours + 1) &&
                          inst.Stored(kMembers - 1) == static_cast<size_t>(ours + last_in_sample),
                      "every member's copy");
            })
      .Anchor({"dovecot-lmtp", "Dovecot's LMTP server into every member's Maildir, a transaction per 100 members",
               bench::kOneProcess, bench::kFlushed},
              [&] {
                for (const auto& b : batches) Require(lmtp.Send(flat, b), "an LMTP transaction");
                ++theirs;
                Require(lmtp.Stored("user0") == static_cast<size_t>(theirs + 1) &&
                            lmtp.Stored("user" + std::to_string(kMembers - 1)) ==
                                static_cast<size_t>(theirs + last_in_sample),
                        "every member's copy from Dovecot");
              })
      .Run(state);
}
BENCHMARK(BM_PostingToListVsDovecotLmtp)->Iterations(kTurns)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PostingToListVsDovecotLda(benchmark::State& state) {
  Installation& inst = Inst();
  if (!bench::Have(state, bench::DovecotLda::Installed(), "dovecot-lda (dovecot-core)")) return;
  bench::DovecotLda lda(inst.inst.path() + "/lda");
  lda.MakeHomes(kLdaMembers);
  const auto our_flushes = bench::CountFlushes({}, [&] { inst.Post("sample.txt"); });
  const auto lda_flushes = bench::CountFlushes({}, [&] {
    for (int i = 0; i < kFlushSample; ++i)
      Require(lda.Deliver("user" + std::to_string(i), inst.lda_message), "an LDA delivery");
  });
  const size_t before = inst.Stored(kLdaMembers - 1);
  int turns = 0;
  bench::Sides("a posting to a list", "copies", kLdaMembers)
      .Flushes(0, our_flushes, kFlushSample)
      .Flushes(1, lda_flushes, kFlushSample)
      .Ours(Ours(kLdaMembers),
            [&] {
              inst.Post("some.txt");
              ++turns;
              Require(inst.Stored(kLdaMembers - 1) == before + static_cast<size_t>(turns), "every member's copy");
            })
      .Anchor({"dovecot-lda", "dovecot-lda into every member's Maildir", bench::kProcessPerItem, bench::kFlushed},
              [&] {
                for (int i = 0; i < kLdaMembers; ++i) {
                  Require(lda.Deliver("user" + std::to_string(i), inst.lda_message), "an LDA delivery");
                }
              })
      .Run(state);
}
BENCHMARK(BM_PostingToListVsDovecotLda)->Iterations(kTurns)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PostingToRemoteListVsQueueFiles(benchmark::State& state) {
  Installation& inst = Inst();
  const std::string queue = inst.inst.queue();
  const int files = (kMembers + 99) / 100;
  // The plain writer's files: the envelope of each domain's 100 members,
  // then the message, as ours carry them.
  std::vector<std::string> envelopes;
  for (int d = 0; d < files; ++d) {
    std::string e = "From: <bob@remote.org>\r\n";
    for (int i = d * 100; i < std::min(kMembers, d * 100 + 100); ++i) {
      e += "To: <r" + std::to_string(i) + "@d" + std::to_string(d) + ".example.net>\r\n";
    }
    envelopes.push_back(e + base::ReadFileForTest(inst.message));
  }
  auto clear = [&] {
    (void)base::DeleteDirectory(queue);
    base::ForceDirectories(queue + "/retry");
  };
  bench::Sides("a posting to a list of remote members", "copies", kMembers)
      .Before(clear)
      .Ours({"ours", "a posting to " + std::to_string(kMembers) + " remote members: a queue file per domain of 100",
             bench::kOneProcess, bench::kFlushed},
            [&] {
              inst.Post("remote.txt");
              Require(bench::CountFiles(queue) == static_cast<size_t>(files), "a queue file per domain");
            })
      .Anchor({"plain", "the same queue files written, flushed and renamed", bench::kOneProcess, bench::kFlushed},
              [&] {
                for (int d = 0; d < files; ++d) bench::PlainQueueFile(queue, "q" + std::to_string(d), envelopes[d]);
              })
      .Run(state);
  clear();
}
BENCHMARK(BM_PostingToRemoteListVsQueueFiles)->Iterations(kTurns)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FiftyJoinsWithPendingConfirmations(benchmark::State& state) {
  Installation& inst = Inst();
  namespace so = delivery::list_offset;
  constexpr int kJoins = 50;
  constexpr int kPerMessage = delivery::kMaxCommandsPerMessage;
  static_assert(kJoins % kPerMessage == 0);
  constexpr int kPending = 20000;
  store::UserRecord server;
  server.SetByte(store::user_offset::kAccountType, store::kMailingList);
  server.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "lists");
  server.SetBool(so::kListServer, true);
  server.SetBool(so::kAllowSubscribe, true);
  server.SetByte(so::kConfirmMode, 1);
  store::UserRecord news = List("join_news.txt");
  news.SetText(store::user_offset::kAliases, store::kAliasesCapacity, "joinnews");
  Require(store::WriteUserRecord(0, server, -1, false) && store::WriteUserRecord(0, news, -1, false),
          "the list server and its list");
  // 20 000 live requests of 20 lists, 1 000 each (the limit per list); the
  // first list is the one the JOINs name.
  std::string pending;
  pending.reserve(static_cast<size_t>(kPending) * delivery::kConfirmationRecordSize);
  const base::DateTime now = base::LocalNow();
  for (int i = 0; i < kPending; ++i) {
    delivery::ConfirmationRecord r;
    r.SetMemberLine("<p" + std::to_string(i) + "@wait.example.net>");
    r.SetCode("wait-" + std::to_string(i));
    r.SetListAddress(i % 20 == 0 ? std::string("joinnews@example.com") : "l" + std::to_string(i % 20) + "@example.com");
    r.SetTime(now);
    pending.append(reinterpret_cast<const char*>(r.data()), delivery::kConfirmationRecordSize);
  }
  std::vector<std::string> messages;
  for (int m = 0; m < kJoins / kPerMessage; ++m) {
    std::string body = "From: Carl <carl@remote.org>\r\nSubject: joins\r\n\r\n";
    for (int i = m * kPerMessage; i < (m + 1) * kPerMessage; ++i) {
      body += "join joinnews, j" + std::to_string(i) + "@d" + std::to_string(i) + ".example.net\r\n";
    }
    messages.push_back(inst.inst.FlatFile("joins" + std::to_string(m) + ".eml", body));
  }
  const std::string file = inst.inst.path() + "/config/lists.cfl";
  const std::string queue = inst.inst.queue();
  auto run = [&] {
    for (const std::string& message : messages) {
      delivery::Connection c;
      c.sender = "<carl@remote.org>";
      c.message_file = message;
      delivery::SetRecipients(c, "<lists@example.com>");
      Require(delivery::DeliverToListServer(c, server), "the JOINs");
    }
  };
  // Every JOIN stored; with requests waiting the list keeps its limit.
  auto stored = [&](size_t want, size_t for_the_list) {
    size_t all = 0, joins = 0, list = 0;
    for (const delivery::ConfirmationRecord& r : delivery::ReadConfirmationRecords(base::ReadFileForTest(file))) {
      ++all;
      joins += r.MemberLine().starts_with("<j") ? 1 : 0;
      list += r.ListAddress() == "joinnews@example.com" ? 1 : 0;
    }
    Require(all == want && joins == static_cast<size_t>(kJoins) && list == for_the_list, "every request stored");
  };
  bench::Sides("50 JOINs in five messages, confirmation mode", "JOINs", kJoins)
      .BeforeSide([&](size_t side) {
        (void)base::DeleteDirectory(queue);
        base::ForceDirectories(queue + "/retry");
        base::WriteFileForTest(file, side == 0 ? pending : std::string());
      })
      .Ours({"ours", "50 JOINs while 20 000 requests wait, 1 000 for their list", bench::kOneProcess, bench::kFlushed},
            [&] {
              run();
              stored(kPending, delivery::kMaxPendingPerList);
            })
      .Anchor({"none-waiting", "the same 50 JOINs while none wait", bench::kOneProcess, bench::kFlushed},
              [&] {
                run();
                stored(kJoins, kJoins);
              })
      .Run(state);
  (void)base::DeleteDirectory(queue);
  base::ForceDirectories(queue + "/retry");
}
BENCHMARK(BM_FiftyJoinsWithPendingConfirmations)->Iterations(kTurns)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
