// The update check's network side: the service request and the installer
// download over HTTPS only (certificates verified, redirects only to HTTPS),
// one at a time on a worker thread that the client owns and joins. Results
// reach the main thread as posted messages; none arrives after the client is
// destroyed.
#pragma once

#include "MyUtils.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

enum class TDownloadResult {
  drOk,          // downloaded and its signature verifies: the file is kept
  drFailed,      // network error, refused address, too large or not written
  drCancelled,   // Cancel
  drNotVerified, // no key, no signature or a bad one
};

class TUpdateClient {
public:
  // Body is "" on any failure.
  using TReplyEvent = std::function<void(bool Ok, const std::string& Body)>;
  // Total is -1 while unknown.
  using TProgressEvent = std::function<void(int64_t Done, int64_t Total)>;
  using TDownloadEvent = std::function<void(TDownloadResult Result, const std::string& Reason)>;

  // CAFile: the authorities to trust (PEM); empty: the system's.
  explicit TUpdateClient(std::string CAFile = "");
  // Cancels a running transfer and joins the worker; no event after it.
  ~TUpdateClient();
  TUpdateClient(const TUpdateClient&) = delete;
  TUpdateClient& operator=(const TUpdateClient&) = delete;

  // Posts an empty form to Address and hands the reply body (at most 64 KiB)
  // to OnReply. False when a transfer runs already.
  bool StartRequest(const std::string& Address, TReplyEvent OnReply);
  // Downloads Address into Path, which is replaced and then created
  // exclusively (never through a link), and checks its detached signature
  // (Address + ".sig") against the base64 Ed25519 key PublicKey. Anything but
  // drOk removes the file. False when a transfer runs already.
  bool StartDownload(const std::string& Address, const std::string& Path, const std::string& PublicKey,
                     TProgressEvent OnProgress, TDownloadEvent OnDone);
  // Ends the running transfer soon; a download then reports drCancelled.
  void Cancel();
  bool Busy() const { return FBusy; }

  // Limits, changeable before a transfer starts.
  int64_t MaxDownloadBytes = int64_t(1) << 30;
  long ConnectTimeoutMs = 5000;
  long ReadTimeoutMs = 10000; // no data for this long ends a transfer

private:
  struct TTransfer;
  void Run(const std::string& Address, const std::string& Path, const std::string& PublicKey, bool Download);
  void Deliver(TMessage& Msg);
  bool Begin();

  std::string FCAFile;
  HWND FWindow = 0;
  std::thread FWorker;
  std::atomic<bool> FCancel{false};
  bool FBusy = false;
  TReplyEvent FOnReply;
  TProgressEvent FOnProgress;
  TDownloadEvent FOnDone;
  // Results written by the worker before it posts its last message.
  std::mutex FLock;
  bool FReplyOk = false;
  std::string FReply;
  TDownloadResult FResult = TDownloadResult::drFailed;
  std::string FReason;
};
