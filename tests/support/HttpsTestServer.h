// A small HTTPS server on 127.0.0.1 for tests: it makes its own certificate
// authority and a server certificate signed by it, and answers requests by
// path from routes that the test sets. One connection at a time, on one
// thread that the server joins.
#pragma once

#include "TempDir.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class THttpsTestServer {
public:
  struct TRoute {
    int Status = 200;
    std::string Body;
    std::string Location; // for a redirect status
    // The body is sent in pieces of ChunkBytes with a pause after each
    // (0: all at once).
    size_t ChunkBytes = 0;
    std::chrono::milliseconds ChunkPause{0};
  };

  THttpsTestServer();
  ~THttpsTestServer();
  THttpsTestServer(const THttpsTestServer&) = delete;
  THttpsTestServer& operator=(const THttpsTestServer&) = delete;

  int Port() const { return FPort; }
  // "127.0.0.1:<port>"
  std::string Host() const;
  // "https://127.0.0.1:<port>" + Path
  std::string Url(const std::string& Path) const;
  // The authority's certificate (PEM file) that a client must trust.
  std::string CAFile() const { return (FDir / "ca.pem").string(); }

  // Path without the query; unknown paths get 404.
  void SetRoute(const std::string& Path, TRoute Route);
  void SetRoute(const std::string& Path, const std::string& Body);
  // "METHOD target" of every request received so far.
  std::vector<std::string> Requests() const;

private:
  void Serve();
  void Answer(void* Ssl);

  TTempDir FDir;
  void* FContext = nullptr; // SSL_CTX
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  mutable std::mutex FLock;
  std::map<std::string, TRoute> FRoutes;
  std::vector<std::string> FRequests;
  std::thread FThread;
};

// An Ed25519 key pair for signing test downloads.
class TTestSigningKey {
public:
  TTestSigningKey();
  ~TTestSigningKey();
  TTestSigningKey(const TTestSigningKey&) = delete;
  TTestSigningKey& operator=(const TTestSigningKey&) = delete;
  // Base64 of the 32 raw public-key bytes.
  std::string PublicKeyBase64() const;
  // The 64-byte detached signature of Data.
  std::string Sign(const std::string& Data) const;

private:
  void* FKey = nullptr; // EVP_PKEY
};
