// Messages composed and sent per second by the Mailer to a local SMTP
// server (Debian's aiosmtpd, tests/smtp_peer.py, with AUTH), side by side
// with Python's smtplib sending the same message bytes to the same server.
// Each connection authenticates (both sides choose CRAM-MD5) and sends one
// message; sizes: a short text, a 100 KiB and a 1 MiB attachment. Batches
// of ours (composing each message too) and of smtplib (a process that
// stays up and times its own batch, the message built once) take turns
// (bench_support.h); the ratio is smtplib's time over ours. Before timing,
// both sides must have their messages accepted.
//
//   cmake -DMAILSUITE_BENCH=ON ... && build/bench/mailer_bench
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <memory>
#include <thread>

#include "automation/mailer.h"
#include "base/text/mime.h"
#include "bench/bench_support.h"

namespace {

using base::Require;

constexpr int kBatch = 20;
const std::string kScript = std::string(MAILSUITE_SOURCE_DIR) + "/tests/smtp_peer.py";

// The server and the smtplib sender, for the whole program.
struct Peers {
  std::string dir;
  int port = 0;
  bench::AnchorProcess server;  // ends with the program however it ends
  std::unique_ptr<bench::KeptUpProgram> sender;

  Peers() {
    std::string templ = bench::TempRoot() + "/mailer-bench-XXXXXX";
    Require(mkdtemp(templ.data()) != nullptr, "a temporary folder");
    dir = templ;
    const std::string port_file = dir + "/port";
    Require(server.Start({"/usr/bin/python3", kScript, "serve", port_file}, dir + "/server.log"),
            "the SMTP server starts");
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Require(port > 0, "the SMTP server listens (python3-aiosmtpd installed)");
    sender = std::make_unique<bench::KeptUpProgram>(
        std::vector<std::string>{"/usr/bin/python3", kScript, "smtplib", std::to_string(port)});
  }
  ~Peers() {
    sender.reset();
    server.Stop();
    std::system(("rm -rf " + dir).c_str());
  }
  // smtplib sends `file` `count` times: seconds and messages accepted.
  std::pair<double, int> Smtplib(const std::string& file, int count) {
    double seconds = 0;
    int sent = 0;
    Require(std::sscanf(sender->Ask(file + " " + std::to_string(count)).c_str(), "%lf %d", &seconds, &sent) == 2,
            "the smtplib sender answers");
    return {seconds, sent};
  }
};

Peers& ThePeers() {
  static Peers peers;
  return peers;
}

void BM_ComposeAndSend(benchmark::State& state) {
  Peers& peers = ThePeers();
  const size_t attachment = static_cast<size_t>(state.range(0));
  automation::Mailer m;
  m.remote_host_ = "127.0.0.1:" + std::to_string(peers.port);
  m.user_name_ = "mailer";
  m.password_ = "s3cret pass";
  m.mail_from_ = "sender@example.org";
  m.PutContent<&automation::MailContent::subject>("Benchmark");
  m.PutContent<&automation::MailContent::from_address>("sender@example.org");
  std::string body;
  for (int i = 0; i < 20; ++i) body += std::string(50, static_cast<char>('a' + i)) + "\r\n";
  m.PutBodyText(body);
  m.AddRecipient("a@example.com", "A");
  if (attachment > 0) {
    const std::string file = peers.dir + "/attachment-" + std::to_string(attachment);
    std::ofstream(file, std::ios::binary) << base::SeededBytesForBench(attachment);
    m.AddAttachment(file);
  }
  // The same bytes for smtplib: one message as our Mailer builds it.
  automation::MailContent copy = m.content();
  const std::string message = automation::BuildMessageText(copy, automation::NewBoundary(), base::RFC822DateNow());
  const std::string message_file = peers.dir + "/message-" + std::to_string(attachment);
  std::ofstream(message_file, std::ios::binary) << message.substr(0, message.size() - 3);  // without ".\r\n"
  if (!m.SendMail()) std::cerr << "Result " << m.GetResult() << ", Response " << m.GetResponse() << "\n";
  Require(m.GetResult() == 1, "the Mailer's message is accepted");
  Require(peers.Smtplib(message_file, 1).second == 1, "smtplib's message is accepted");

  bench::Sides("messages with " + std::to_string(attachment) + " attachment bytes (" + std::to_string(message.size()) +
                   " bytes sent)",
               "messages", kBatch)
      .Ours({"ours", "the Mailer: compose, a connection, CRAM-MD5, send", bench::kOneProcess, bench::kNotFlushed},
            [&] {
              int sent = 0;
              for (int i = 0; i < kBatch; ++i) sent += m.SendMail() ? 1 : 0;
              Require(sent == kBatch, "every message of ours accepted");
            })
      .AnchorTimingItself({"smtplib", "Python's smtplib: a connection, CRAM-MD5, the same bytes (a process kept up)",
                           bench::kOneProcess, bench::kNotFlushed},
                          [&] {
                            const auto [python, python_sent] = peers.Smtplib(message_file, kBatch);
                            Require(python_sent == kBatch, "every message of smtplib accepted");
                            return bench::OwnSeconds{python};
                          })
      .Run(state);
}
BENCHMARK(BM_ComposeAndSend)->Arg(0)->Arg(100 << 10)->Arg(1 << 20)->UseManualTime()->Iterations(5)->Unit(
    benchmark::kMillisecond);

}  // namespace
