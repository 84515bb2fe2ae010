// An administrator's list file matched per message: the list-file
// condition ("a line of the list file occurs", as a global rule file's
// "S&blocklist.dat" or a content filter asks it) on the sender, the subject
// and the header block of each message, each message in its own
// MessageListFiles scope as delivery opens one, against lists of 10 000,
// 100 000 and 1 000 000 lines. The list is read and indexed once (its
// identity does not change during the run); each message asks the file
// system for the identity and searches the kept index.
//
// This is a flatness figure, with no outside anchor: the sides are the same
// messages against the 10 000-line list and against the larger ones,
// taking turns; the ratio is the larger list's time over the small one's
// (about 1: flat in the list's size). Printed besides: the microseconds a
// message, and the seconds the first message after a change pays to read
// and index the list (what every message paid when the file was read per
// message). Half the messages come from a listed sender; the answers are
// checked before anything is timed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/test_support.h"
#include "bench/bench_support.h"
#include "delivery/filters/list_file_conditions.h"
#include "store/config/config.h"
#include "store/config/config_for_test.h"

namespace {

using bench::Require;

constexpr int kMessages = 1000;  // a turn

// The line of list entry `i`: addresses of many bulk domains.
std::string ListLine(int i) { return "sender" + std::to_string(i) + "@bulk" + std::to_string(i % 9973) + ".example"; }

// A list file of `lines` entries (and a comment line), its time an hour
// back so that the first read is kept.
std::string WriteList(const std::string& folder, int lines) {
  const std::string path = folder + "/blocklist" + std::to_string(lines) + ".dat";
  std::string text = "# senders the administrator refuses\n";
  for (int i = 0; i < lines; ++i) text += ListLine(i) + "\n";
  base::WriteFileForTest(path, text);
  timespec times[2]{};
  (void)clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 3600;
  times[1] = times[0];
  Require(::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0, "the list's time set back");
  return path;
}

// The values a message offers the conditions, lower-cased as the
// evaluation gives them: sender, subject, header block.
struct Message {
  std::string sender, subject, header;
  bool listed = false;
};

std::vector<Message> MakeMessages(int list_lines) {
  std::vector<Message> out;
  for (int m = 0; m < kMessages; ++m) {
    Message msg;
    msg.listed = m % 2 == 0;
    // Listed senders spread over the whole (smallest) list; the others
    // are near misses of the same shape.
    const int i = (m * 7919) % list_lines;
    msg.sender = msg.listed ? ListLine(i) : "sender" + std::to_string(i) + "@bulk" + std::to_string(i % 9973) + ".example.org";
    if (!msg.listed) msg.sender.replace(0, 6, "reader");
    msg.subject = "re: the minutes of the meeting on tuesday, number " + std::to_string(m);
    msg.header = base::LowerAscii("Received: from mail.example.net ([192.0.2.7]) by mx.example.com with ESMTP id " +
                                  std::to_string(100000 + m) + "\r\nFrom: <" + msg.sender + ">\r\nTo: <ann@example.com>\r\n" +
                                  "Subject: " + msg.subject + "\r\nDate: Tue, 15 Dec 2026 12:00:00 +0000\r\n" +
                                  "Message-Id: <" + std::to_string(m) + "@example.net>\r\n");
    out.push_back(std::move(msg));
  }
  return out;
}

// One message: its own scope, the three conditions; how many held.
int OneMessage(const std::string& list, const Message& msg) {
  delivery::MessageListFiles scope("bench");
  return (delivery::ListFileOccurs(list, msg.sender, false) == 1) +
         (delivery::ListFileOccurs(list, msg.subject, false) == 1) +
         (delivery::ListFileOccurs(list, msg.header, false) == 1);
}

void BM_AdminListFlatness(benchmark::State& state) {
  const int large = static_cast<int>(state.range(0));
  base::TempDirForTest dir;
  store::FreshConfigForTest(dir.path());
  const std::string folder = dir.path() + "/config";
  const std::string small_list = WriteList(folder, 10000);
  const std::string large_list = WriteList(folder, large);

  // The first message after a change reads and indexes the list.
  const std::vector<Message> messages = MakeMessages(10000);
  double first_small = 0, first_large = 0;
  for (auto [list, seconds] : {std::pair{&small_list, &first_small}, std::pair{&large_list, &first_large}}) {
    const auto t0 = bench::Clock::now();
    (void)OneMessage(*list, messages[0]);
    *seconds = bench::SecondsSince(t0);
  }
  // The answers, before any timing: a listed sender holds on the sender
  // and the header block, another holds nowhere, on both lists.
  for (const Message& msg : messages) {
    const int want = msg.listed ? 2 : 0;
    Require(OneMessage(small_list, msg) == want, "the 10 000-line list answers right");
    Require(OneMessage(large_list, msg) == want, "the large list answers right");
  }

  int64_t sink = 0;
  const std::string name = std::to_string(large / 1000) + "k-lines";
  bench::Sides("an administrator's list, " + std::to_string(large) + " lines against 10 000", "messages", kMessages)
      .Ours({"10k-lines", "three list conditions of a message, 10 000 lines", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              for (const Message& msg : messages) sink += OneMessage(small_list, msg);
            })
      .Anchor({name, "the same, " + std::to_string(large) + " lines", bench::kOneProcess, bench::kNotFlushed},
              [&] {
                for (const Message& msg : messages) sink += OneMessage(large_list, msg);
              })
      .Run(state);
  benchmark::DoNotOptimize(sink);
  const double per_small = 1e6 / state.counters["10k-lines/s"];
  const double per_large = 1e6 / state.counters[name + "/s"];
  std::printf("  %.2f us a message with 10 000 lines, %.2f us with %d (flat: ratio about 1)\n"
              "  the first message after a change reads and indexes the list: %.3f s (10 000 lines), %.3f s (%d)\n",
              per_small, per_large, large, first_small, first_large, large);
  state.counters["us_per_message_small"] = per_small;
  state.counters["us_per_message_large"] = per_large;
  state.counters["first_read_s_large"] = first_large;
  std::fflush(stdout);
  store::TheConfig().Reset();
}
BENCHMARK(BM_AdminListFlatness)->Arg(100000)->Arg(1000000)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
