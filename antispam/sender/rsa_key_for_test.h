// rsa_key_for_test.h - a fresh RSA key pair in the texts the DomainKeys
// settings hold, for tests: the private key as bare Base64 of its DER (a
// domain's key file), the public key as Base64 of its DER (a key record's
// "p=").
//
//   const antispam::TestRsaKey key = antispam::MakeTestRsaKey();
//   WriteKeyFile("1\r\nsel\r\n\r\n0\r\n" + key.private_b64 + "\r\n");
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "base/codecs/base64.h"

namespace antispam {

struct TestRsaKey {
  std::string private_b64, public_b64;
};

// A new key of `bits` bits; empty texts when OpenSSL cannot make one.
inline TestRsaKey MakeTestRsaKey(int bits = 1024) {
  TestRsaKey t;
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (pkey == nullptr) return t;
  const auto der_base64 = [](unsigned char* der, int len) {
    std::string text;
    if (len > 0) text = base::EncodeBase64(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
    return text;
  };
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(pkey, &der);
  t.private_b64 = der_base64(der, len);
  der = nullptr;
  len = i2d_PUBKEY(pkey, &der);
  t.public_b64 = der_base64(der, len);
  EVP_PKEY_free(pkey);
  return t;
}

}  // namespace antispam
