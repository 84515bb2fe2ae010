// tls.h - the client side of TLS over a connected socket, on OpenSSL 3.
//
// A thin layer that the socket class (net/sockets.h) and the HTTP client
// use: make a client context, make a connection from it, bind the
// connection to a connected socket together with the name the server must
// prove, run the handshake, then read, write and wait. OpenSSL is linked,
// not loaded by name; TLS can still be switched off for the process (see
// SetTlsDisabledForTest), and then every context creation fails and plain
// sockets keep working.
//
//   SSL_CTX* ctx = nullptr;
//   if (!net::CreateSSLContext(net::kSslKindFlexible, ctx)) return;  // no TLS
//   SSL* ssl = net::SSLNew(ctx);
//   if (ssl && net::SSLAttach(ssl, fd, "mail.example.com") && net::SSLConnect(ssl) > 0)
//     net::SSLWrite(ssl, "a1 NOOP\r\n", 9);
//   net::SSLFree(ssl);
//   net::FreeSSLContext(ctx);
//
// Policies for the whole file:
// - Protocol versions: every kind (SSL 2.0, SSL 3.0, TLS 1.0 or "any") maps
//   onto OpenSSL's version-flexible client method with TLS 1.2 as the
//   lowest version; the old protocols themselves are never spoken.
// - Verification: the server's chain is checked against the system's trusted
//   roots (OpenSSL's default paths, which honour SSL_CERT_FILE and
//   SSL_CERT_DIR, read when a context is created), and the certificate must
//   be issued for the host name, or the IP address, given to SSLAttach. A
//   verification failure fails the handshake. The host name is also sent as
//   SNI (an IP address is not, as the TLS standard asks).
// - No SIGPIPE: the connection writes through a socket BIO of its own that
//   sends with MSG_NOSIGNAL, so a peer that went away makes a write fail
//   instead of killing the host. The host's signal dispositions are never
//   touched.
// - The TLS session cache of a context is off; no temporary RSA keys and no
//   locking callbacks are installed (OpenSSL 3 locks by itself).
// - Binary-safe: bytes pass unchanged. Nothing here throws.
// - Thread safety: initialisation runs once for the process (std::call_once
//   inside OpenSSL); a context may be shared by threads; one connection is
//   used by one thread at a time.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string_view>

#include "base/time_out.h"

namespace net {

// The protocol kinds a caller may ask for; all of them give TLS 1.2 or later.
inline constexpr uint8_t kSslKindSSLv2 = 0;
inline constexpr uint8_t kSslKindFlexible = 1;  // "SSLv23": any version
inline constexpr uint8_t kSslKindSSLv3 = 2;
inline constexpr uint8_t kSslKindTLSv1 = 3;

// Initialises OpenSSL once for the process. Returns true when TLS can be
// used; false when the initialisation failed or TLS is switched off. Later
// calls return the first outcome (or false while switched off).
bool LoadOpenSSL();

// Switches TLS off (true) or on again (false) for the whole process: while
// off, LoadOpenSSL and CreateSSLContext fail as they would without the
// library. For tests of the road without TLS; call it before starting
// threads that create contexts.
void SetTlsDisabledForTest(bool disabled);

// Makes a client context of `kind` (0..3, see above). On success `ctx`
// holds the new context (session cache off, peer verification on, the
// system's roots loaded) and true is returned; the caller frees it with
// FreeSSLContext once its connections are made (a connection keeps its own
// reference). On failure (TLS unavailable, kind 4 or more, OpenSSL out of
// memory) `ctx` is nullptr and false is returned.
bool CreateSSLContext(uint8_t kind, SSL_CTX*& ctx);

// Gives back a context made by CreateSSLContext; nullptr is allowed.
void FreeSSLContext(SSL_CTX* ctx);

// A new connection from `ctx` (client mode), or nullptr when ctx is nullptr
// or OpenSSL fails. Free it with SSLFree.
SSL* SSLNew(SSL_CTX* ctx);

// Binds `ssl` to the connected socket `fd` (which stays owned by the
// caller and is never closed here) and sets the name the server's
// certificate must be issued for: a host name (checked against the DNS
// names of the certificate and sent as SNI) or an IPv4/IPv6 address text
// (checked against its IP addresses). Returns false, leaving the
// connection unusable for a handshake, when ssl is nullptr, fd is negative,
// `peer_name` is empty or holds a NUL byte, or OpenSSL refuses the name.
bool SSLAttach(SSL* ssl, int fd, std::string_view peer_name);

// The client handshake. Returns a value > 0 on success, 0 on any failure
// (including a failed certificate check; SSLVerifyResult says which). On a
// blocking socket a single attempt is made, bounded by the socket's own
// time-outs; on a non-blocking socket the attempt is repeated while OpenSSL
// wants to read or write, waiting up to 10 s each time, for at most 300 s
// in all (monotonic, injectable clock).
int SSLConnect(SSL* ssl);

// The outcome of the last certificate check of `ssl`: 0 (X509_V_OK) when
// the chain and the name were accepted or no check ran yet, otherwise an
// X509_V_ERR_* code. -1 for a nullptr.
long SSLVerifyResult(const SSL* ssl);

// Reads up to `count` decrypted bytes into `buf`. Returns the number read
// (> 0), or 0 on a closed connection, a time-out, any error, a nullptr or a
// count <= 0.
int SSLRead(SSL* ssl, void* buf, int count);

// SSLRead that waits for the peer no longer than `deadline` (monotonic,
// injectable clock), also inside a record that has begun: the socket is
// read without blocking for the call and every wait is a poll up to the
// deadline, so a peer that drips a record byte by byte cannot stretch the
// read. Returns the number read (> 0), or 0 when the deadline passed
// before any decrypted byte came, on a closed connection, any error, a
// nullptr or a count <= 0. The socket's blocking mode is as before
// afterwards; a record left half read is read on by the next call.
int SSLReadWithin(SSL* ssl, void* buf, int count, const base::Deadline& deadline);

// Writes up to `count` bytes of `buf`. Returns the number written (> 0), or
// 0 on any error (a peer that went away included), a nullptr or a count <= 0.
int SSLWrite(SSL* ssl, const void* buf, int count);

// True at once when decrypted bytes of an earlier record are buffered;
// otherwise waits up to `ms` milliseconds (poll) for the socket to become
// readable and returns whether it did. False for a nullptr or a connection
// without a socket.
bool SSLWaitForData(SSL* ssl, uint32_t ms);

// Decrypted bytes buffered in `ssl` (0 for a nullptr).
int SSLPending(const SSL* ssl);

// Sends the close notification (when the handshake had finished and the
// socket still takes it) and frees the connection. nullptr is allowed.
void SSLFree(SSL* ssl);

// Frees the connection without writing anything: for a connection whose
// socket another thread may still use, or that is known to be dead.
void SSLFreeQuiet(SSL* ssl);

}  // namespace net
