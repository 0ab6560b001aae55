/*
 * Runs a small HTTPS server on a loopback port and provides an Ed25519 key for signing test data.
 * The server's constructor makes a fresh authority and a server certificate signed by it, writes
 * the authority to CAFile() for clients to trust, and starts a thread. Serve takes one connection
 * at a time and hands it to Answer, which records the request and replies from the routes. FLock
 * guards the routes and the request list, which the test and the server thread share; FStop ends
 * the thread.
 */
#include "HttpsTestServer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

struct TPKeyFree {
  void operator()(EVP_PKEY* P) const { EVP_PKEY_free(P); }
};
struct TX509Free {
  void operator()(X509* P) const { X509_free(P); }
};
struct TSslFree {
  void operator()(SSL* P) const { SSL_free(P); }
};
using TPKey = std::unique_ptr<EVP_PKEY, TPKeyFree>;
using TX509 = std::unique_ptr<X509, TX509Free>;

void Check(bool Ok, const char* What)
{
  if (!Ok)
    throw std::runtime_error(std::string("test server: ") + What);
}

// Cert is passed as the subject, and the "hash" key identifier is computed from its public key, so
// that key must be set first. X509_add_ext stores a copy, hence the free at the end.
void AddExtension(X509* Cert, X509* Issuer, int Nid, const char* Value)
{
  X509V3_CTX Ctx;
  X509V3_set_ctx_nodb(&Ctx);
  X509V3_set_ctx(&Ctx, Issuer, Cert, nullptr, nullptr, 0);
  X509_EXTENSION* Ext = X509V3_EXT_conf_nid(nullptr, &Ctx, Nid, Value);
  Check(Ext != nullptr, "extension");
  X509_add_ext(Cert, Ext, -1);
  X509_EXTENSION_free(Ext);
}

// A null Issuer and IssuerKey give a self-signed certificate: its own subject name becomes the
// issuer and Key signs it.
TX509 MakeCertificate(EVP_PKEY* Key, const char* CommonName, X509* Issuer, EVP_PKEY* IssuerKey, long Serial,
                      bool Authority)
{
  TX509 Cert(X509_new());
  Check(Cert != nullptr, "certificate");
  // The field counts from zero: 2 means X.509 version 3, which extensions need.
  X509_set_version(Cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(Cert.get()), Serial);
  // Offsets are seconds from now: valid from one hour ago until one day ahead.
  X509_gmtime_adj(X509_getm_notBefore(Cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(Cert.get()), 86400);
  X509_set_pubkey(Cert.get(), Key);
  X509_NAME* Name = X509_get_subject_name(Cert.get());
  X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(CommonName), -1, -1,
                             0);
  X509* Signer = Issuer ? Issuer : Cert.get();
  X509_set_issuer_name(Cert.get(), X509_get_subject_name(Signer));
  if (Authority) {
    AddExtension(Cert.get(), Signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(Cert.get(), Signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(Cert.get(), Signer, NID_subject_key_identifier, "hash");
  } else {
    AddExtension(Cert.get(), Signer, NID_basic_constraints, "CA:FALSE");
    // Clients connect by address, which is checked against an IP entry here.
    AddExtension(Cert.get(), Signer, NID_subject_alt_name, "IP:127.0.0.1");
    AddExtension(Cert.get(), Signer, NID_ext_key_usage, "serverAuth");
  }
  // Signed last, since the signature covers every field set above.
  Check(X509_sign(Cert.get(), IssuerKey ? IssuerKey : Key, EVP_sha256()) > 0, "sign");
  return Cert;
}

std::string StatusText(int Status)
{
  switch (Status) {
  case 200: return "OK";
  case 301: return "Moved Permanently";
  case 302: return "Found";
  case 404: return "Not Found";
  default: return "Status";
  }
}

// SSL_write takes an int length, so each call gets at most 1 MiB. False means the connection
// failed or timed out, and the caller gives up on it.
bool WriteAll(SSL* Ssl, const char* Data, size_t Size)
{
  while (Size > 0) {
    const int N = SSL_write(Ssl, Data, int(std::min<size_t>(Size, 1 << 20)));
    if (N <= 0)
      return false;
    Data += N;
    Size -= size_t(N);
  }
  return true;
}

} // namespace

THttpsTestServer::THttpsTestServer()
{
  // A client that hangs up must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  TPKey CaKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  TPKey ServerKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(CaKey && ServerKey, "keys");
  const TX509 Ca = MakeCertificate(CaKey.get(), "Trimweld Test Authority", nullptr, nullptr, 1, true);
  const TX509 Server = MakeCertificate(ServerKey.get(), "127.0.0.1", Ca.get(), CaKey.get(), 2, false);

  std::FILE* F = std::fopen(CAFile().c_str(), "w");
  Check(F != nullptr, "CA file");
  PEM_write_X509(F, Ca.get());
  std::fclose(F);

  SSL_CTX* Ctx = SSL_CTX_new(TLS_server_method());
  Check(Ctx != nullptr, "context");
  FContext = Ctx;
  // The context takes its own references, so the local certificate and key can be freed when the
  // constructor ends.
  Check(SSL_CTX_use_certificate(Ctx, Server.get()) == 1 && SSL_CTX_use_PrivateKey(Ctx, ServerKey.get()) == 1,
        "server key");

  FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(FListen >= 0, "socket");
  // The port stays zero, so the system picks a free one; getsockname reads it back below.
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(bind(FListen, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) == 0 && listen(FListen, 16) == 0, "listen");
  socklen_t Len = sizeof Addr;
  getsockname(FListen, reinterpret_cast<sockaddr*>(&Addr), &Len);
  FPort = ntohs(Addr.sin_port);
  // Started last, because Serve uses the context and the listening socket at once.
  FThread = std::thread([this] { Serve(); });
}

THttpsTestServer::~THttpsTestServer()
{
  // The thread must have ended before the socket and the context it uses are released.
  FStop = true;
  if (FThread.joinable())
    FThread.join();
  if (FListen >= 0)
    close(FListen);
  SSL_CTX_free(static_cast<SSL_CTX*>(FContext));
}

std::string THttpsTestServer::Host() const
{
  return "127.0.0.1:" + std::to_string(FPort);
}

std::string THttpsTestServer::Url(const std::string& Path) const
{
  return "https://" + Host() + Path;
}

void THttpsTestServer::SetRoute(const std::string& Path, TRoute Route)
{
  std::lock_guard<std::mutex> Guard(FLock);
  FRoutes[Path] = std::move(Route);
}

void THttpsTestServer::SetRoute(const std::string& Path, const std::string& Body)
{
  TRoute Route;
  Route.Body = Body;
  SetRoute(Path, std::move(Route));
}

std::vector<std::string> THttpsTestServer::Requests() const
{
  std::lock_guard<std::mutex> Guard(FLock);
  return FRequests;
}

void THttpsTestServer::Serve()
{
  while (!FStop) {
    pollfd P{FListen, POLLIN, 0};
    // The 50 ms limit lets the loop notice FStop when no client comes.
    if (poll(&P, 1, 50) <= 0)
      continue;
    const int Client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (Client < 0)
      continue;
    // Clients are served in turn on this thread, so a silent one would otherwise hold up the next
    // client and the destructor.
    timeval Limit{5, 0};
    setsockopt(Client, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    setsockopt(Client, SOL_SOCKET, SO_SNDTIMEO, &Limit, sizeof Limit);
    std::unique_ptr<SSL, TSslFree> Ssl(SSL_new(static_cast<SSL_CTX*>(FContext)));
    if (Ssl && SSL_set_fd(Ssl.get(), Client) == 1 && SSL_accept(Ssl.get()) == 1) {
      Answer(Ssl.get());
      SSL_shutdown(Ssl.get());
    }
    // OpenSSL keeps its error queue per thread; errors left by this client would otherwise still
    // be there for the next.
    ERR_clear_error();
    Ssl.reset();
    // SSL_set_fd does not make the SSL object own the socket, so it is closed separately.
    close(Client);
  }
}

void THttpsTestServer::Answer(void* SslHandle)
{
  SSL* Ssl = static_cast<SSL*>(SslHandle);
  std::string Head;
  char Buffer[4096];
  size_t End;
  // The whole of Head is searched each time, since the blank line may be split between two reads.
  while ((End = Head.find("\r\n\r\n")) == std::string::npos) {
    const int N = SSL_read(Ssl, Buffer, sizeof Buffer);
    if (N <= 0 || Head.size() > 65536)
      return;
    Head.append(Buffer, size_t(N));
  }
  // The body of a form post is read and dropped.
  size_t Length = 0;
  // A match after End would lie in the body and is ignored. 15 is the length of "Content-Length:".
  if (const size_t At = Head.find("Content-Length:"); At != std::string::npos && At < End)
    Length = std::stoul(Head.substr(At + 15));
  // Body bytes that came with the head count too; 4 is the blank line's length. With 120 bytes
  // read and End at 96, 20 are already here, so a Length of 50 leaves 30 to read.
  size_t Have = Head.size() - End - 4;
  while (Have < Length) {
    const int N = SSL_read(Ssl, Buffer, sizeof Buffer);
    if (N <= 0)
      return;
    Have += size_t(N);
  }
  const std::string RequestLine = Head.substr(0, Head.find("\r\n"));
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so Target is "/a?b=1" and Path "/a".
  // Routes match without the query, while the request list keeps it.
  const size_t Sp1 = RequestLine.find(' ');
  const size_t Sp2 = RequestLine.find(' ', Sp1 + 1);
  const std::string Method = RequestLine.substr(0, Sp1);
  const std::string Target = RequestLine.substr(Sp1 + 1, Sp2 - Sp1 - 1);
  const std::string Path = Target.substr(0, Target.find('?'));
  // Copied under the lock, so a slow reply neither blocks SetRoute nor changes midway.
  TRoute Route;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FRequests.push_back(Method + " " + Target);
    if (auto It = FRoutes.find(Path); It != FRoutes.end())
      Route = It->second;
    else
      Route = TRoute{404, "not found", "", 0, {}};
  }
  // Content-Length gives the whole body even when it is sent in pieces.
  std::string Reply = "HTTP/1.1 " + std::to_string(Route.Status) + " " + StatusText(Route.Status) + "\r\n" +
                      "Content-Type: application/octet-stream\r\nConnection: close\r\n" +
                      "Content-Length: " + std::to_string(Route.Body.size()) + "\r\n";
  if (!Route.Location.empty())
    Reply += "Location: " + Route.Location + "\r\n";
  Reply += "\r\n";
  if (!WriteAll(Ssl, Reply.data(), Reply.size()))
    return;
  if (Route.ChunkBytes == 0) {
    WriteAll(Ssl, Route.Body.data(), Route.Body.size());
    return;
  }
  // A 10-byte body with ChunkBytes 4 goes out as 4, 4 and 2 bytes, with a pause after each. FStop
  // is checked between pieces so that a long body does not delay shutdown.
  for (size_t At = 0; At < Route.Body.size() && !FStop; At += Route.ChunkBytes) {
    if (!WriteAll(Ssl, Route.Body.data() + At, std::min(Route.ChunkBytes, Route.Body.size() - At)))
      return;
    std::this_thread::sleep_for(Route.ChunkPause);
  }
}

TTestSigningKey::TTestSigningKey()
{
  FKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  Check(FKey != nullptr, "signing key");
}

TTestSigningKey::~TTestSigningKey()
{
  EVP_PKEY_free(static_cast<EVP_PKEY*>(FKey));
}

std::string TTestSigningKey::PublicKeyBase64() const
{
  unsigned char Raw[32];
  size_t Len = sizeof Raw;
  Check(EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(FKey), Raw, &Len) == 1 && Len == 32, "public key");
  // 32 bytes encode to 44 characters plus a terminating zero, which N leaves out.
  unsigned char Text[64];
  const int N = EVP_EncodeBlock(Text, Raw, 32);
  return std::string(reinterpret_cast<char*>(Text), size_t(N));
}

std::string TTestSigningKey::Sign(const std::string& Data) const
{
  EVP_MD_CTX* Ctx = EVP_MD_CTX_new();
  Check(Ctx != nullptr, "sign context");
  std::string Signature(64, '\0');
  size_t Len = Signature.size();
  // Ed25519 does its own hashing, so no digest is named and the data is signed in a single call.
  const bool Ok = EVP_DigestSignInit(Ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(FKey)) == 1 &&
                  EVP_DigestSign(Ctx, reinterpret_cast<unsigned char*>(Signature.data()), &Len,
                                 reinterpret_cast<const unsigned char*>(Data.data()), Data.size()) == 1;
  // Freed before the check, which may throw.
  EVP_MD_CTX_free(Ctx);
  Check(Ok && Len == 64, "signature");
  return Signature;
}
