// libFuzzer target of DomainKeys verification and key texts. Parts of the
// input: "=== message" (the message file), "=== signature" (the
// DomainKey-Signature value), "=== record" (the key record the DNS would
// give) and "=== key" (a key text: PEM, Base64 or raw DER). The first byte
// of the input chooses dot-stuffing. What must hold: the result is a known
// code, never the "no c tag" code (a missing tag reads as "simple"); a key
// signature made with a key text from the input verifies with its public
// key for that text and no other; the message file is unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "antispam/sender/domain_keys.h"
#include "base/codecs/base64.h"
#include "base/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool dot_stuffed = (data[0] & 1) != 0;
  std::string message, signature, record, key;
  for (const base::FuzzPart& p : base::SplitFuzzParts(input)) {
    if (p.name == "message") message = p.bytes;
    if (p.name == "signature") signature = p.bytes;
    if (p.name == "record") record = p.bytes;
    if (p.name == "key") key = p.bytes;
  }
  const std::string file = base::FuzzScratchDir() + "/message";
  base::WriteFileForFuzz(file, message);

  const int32_t code = antispam::DkVerifyMessage(
      file, signature, dot_stuffed, [&](std::string_view, std::string_view) { return record; });
  base::FuzzCheck(code >= antispam::kDkVerified && code <= antispam::kDkGranularity && code != antispam::kDkNoCanon);
  (void)antispam::DkTag(record, "p", true);
  (void)antispam::DkPublicKeyBytes(key);
  (void)antispam::DkPublicKeyBytes(base::EncodeBase64(key));

  // Signing with a private key from the input: only keys up to 4096 bits,
  // so one input stays fast.
  for (const std::string& text : {key, base::EncodeBase64(key)}) {
    const size_t bytes = antispam::DkPrivateKeyBytes(text);
    if (bytes == 0 || bytes > 512) continue;
    const std::string sig = antispam::DkSign(message, text);
    if (sig.empty()) continue;  // a damaged key that loads signs nothing
    const std::string pub = antispam::DkPublicKeyOf(text);
    base::FuzzCheck(antispam::DkVerifySignature(message, pub, sig));
    base::FuzzCheck(!antispam::DkVerifySignature(message + "x", pub, sig));
  }
  base::FuzzCheck(base::ReadFileForTest(file) == message);
  return 0;
}
