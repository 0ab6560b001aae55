/*
 * Runs one update request or installer download at a time on a worker thread and hands the outcome
 * to the caller's handlers through a message window. StartRequest and StartDownload go through
 * Begin and start Run, which calls Transfer with a TSink for the bytes and a TProgressState for
 * cancelling and progress. Run stores its outcome under FLock and posts WM_TRANSFER_DONE last;
 * Deliver then joins the worker, clears FBusy and calls the handler. A download ends as drOk after
 * its ".sig" file has been fetched too and the signature verifies.
 */
#include "UpdateClient.h"

#include "UnitOutputName.h"
#include "UpdateCheck.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr uint32_t WM_DL_PROGRESS = WM_USER + 1;
constexpr uint32_t WM_TRANSFER_DONE = WM_USER + 2;
constexpr size_t MaxReplyBytes = 64 * 1024;
constexpr size_t MaxSignatureBytes = 4096;

struct TCurlFree {
  void operator()(CURL* P) const { curl_easy_cleanup(P); }
};
struct TSListFree {
  void operator()(curl_slist* P) const { curl_slist_free_all(P); }
};
struct TFileClose {
  void operator()(std::FILE* P) const { std::fclose(P); }
};

// curl's global setup is done once per process, from the constructor and so before this client
// starts a worker.
void GlobalInit()
{
  static std::once_flag Once;
  std::call_once(Once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the received bytes go: a capped text, or a file.
struct TSink {
  // Text is used when set; otherwise File must be set, as WriteToSink writes to it without a test.
  std::string* Text = nullptr;
  std::FILE* File = nullptr;
  int64_t Limit = 0;
  int64_t Received = 0;
  bool TooLarge = false;
  bool WriteFailed = false;
};

size_t WriteToSink(char* Data, size_t Size, size_t Count, void* User)
{
  TSink& Sink = *static_cast<TSink*>(User);
  const size_t Bytes = Size * Count;
  // The check comes before anything is stored: with a limit of 4096 and 4000 bytes received, a
  // block of 96 still fits, while one of 100 is refused whole and ends the transfer.
  if (Sink.Received + int64_t(Bytes) > Sink.Limit) {
    Sink.TooLarge = true;
    return 0; // ends the transfer with a write error
  }
  Sink.Received += int64_t(Bytes);
  if (Sink.Text)
    Sink.Text->append(Data, Bytes);
  else if (std::fwrite(Data, 1, Bytes, Sink.File) != Bytes) {
    Sink.WriteFailed = true;
    return 0;
  }
  return Bytes;
}

struct TProgressState {
  std::atomic<bool>* Cancel = nullptr;
  HWND Window = 0;
  bool Report = false;
  // Real byte counts are not negative, so -1 makes the first report differ from the last one and
  // go out.
  curl_off_t LastNow = -1;
  curl_off_t LastTotal = -1;
};

int OnCurlProgress(void* User, curl_off_t DlTotal, curl_off_t DlNow, curl_off_t, curl_off_t)
{
  TProgressState& P = *static_cast<TProgressState*>(User);
  if (P.Cancel->load())
    return 1; // aborts the transfer
  // curl gives 0 while the size is not known; the handler gets -1 then. Calls with unchanged
  // numbers post nothing, as curl also calls this when no data has moved.
  const curl_off_t Total = DlTotal > 0 ? DlTotal : -1;
  if (P.Report && (DlNow != P.LastNow || Total != P.LastTotal)) {
    P.LastNow = DlNow;
    P.LastTotal = Total;
    PostMessageCoalesced(P.Window, WM_DL_PROGRESS, uintptr_t(DlNow), intptr_t(Total));
  }
  return 0;
}

// One HTTPS transfer into Sink; CURLE_OK on success.
CURLcode Transfer(const std::string& Address, bool Post, TSink& Sink, TProgressState& Progress,
                  const std::string& CAFile, long ConnectTimeoutMs, long ReadTimeoutMs)
{
  std::unique_ptr<CURL, TCurlFree> Curl(curl_easy_init());
  if (!Curl)
    return CURLE_FAILED_INIT;
  CURL* C = Curl.get();
  std::unique_ptr<curl_slist, TSListFree> Headers;
  const auto AddHeader = [&Headers](const char* Line) {
    // On success curl_slist_append returns the head of the list, usually the same pointer as
    // before. Ownership is released first, or reset would free the list it is about to hold. On
    // failure the old list stays owned.
    if (curl_slist* L = curl_slist_append(Headers.get(), Line)) {
      (void)Headers.release();
      Headers.reset(L);
    }
  };
  AddHeader("Accept: text/html, */*");
  if (Post)
    AddHeader("Content-Type: application/x-www-form-urlencoded; Charset=UTF-8");

  curl_easy_setopt(C, CURLOPT_URL, Address.c_str());
  // Nothing but HTTPS, in the first request and after every redirect.
  curl_easy_setopt(C, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(C, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(C, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(C, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(C, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!CAFile.empty())
    curl_easy_setopt(C, CURLOPT_CAINFO, CAFile.c_str());
  // Transfers run on a worker thread, where curl must not use signals for its timeouts.
  curl_easy_setopt(C, CURLOPT_NOSIGNAL, 1L);
  // An HTTP status of 400 or above becomes an error, so a server's error page is not taken for a
  // reply or a signature.
  curl_easy_setopt(C, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(C, CURLOPT_COOKIEFILE, ""); // cookies kept for the redirects
  curl_easy_setopt(C, CURLOPT_HTTPHEADER, Headers.get());
  curl_easy_setopt(C, CURLOPT_CONNECTTIMEOUT_MS, ConnectTimeoutMs);
  // There is no limit on the total time: a transfer is given up when it stays below 1 byte per
  // second for this long. The option counts whole seconds, so 1500 ms becomes 1, and so does
  // anything shorter.
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(C, CURLOPT_LOW_SPEED_TIME, std::max(1L, ReadTimeoutMs / 1000));
  curl_easy_setopt(C, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(Sink.Limit));
  curl_easy_setopt(C, CURLOPT_WRITEFUNCTION, WriteToSink);
  curl_easy_setopt(C, CURLOPT_WRITEDATA, &Sink);
  // curl calls the progress function with this option at 0; without it Cancel would have no effect
  // on a running transfer.
  curl_easy_setopt(C, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(C, CURLOPT_XFERINFOFUNCTION, OnCurlProgress);
  curl_easy_setopt(C, CURLOPT_XFERINFODATA, &Progress);
  if (Post) {
    // The POST has an empty body. Without these fields curl would try to read the body from its
    // read callback.
    curl_easy_setopt(C, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(C, CURLOPT_POSTFIELDSIZE, 0L);
  }
  return curl_easy_perform(C);
}

std::string CurlReason(CURLcode Code, const TSink& Sink)
{
  // The sink's flags are asked first, because curl itself would report both cases as a mere write
  // error.
  if (Sink.TooLarge || Code == CURLE_FILESIZE_EXCEEDED)
    return "the download is too large";
  if (Sink.WriteFailed)
    return "the download could not be written";
  return curl_easy_strerror(Code);
}

} // namespace

TUpdateClient::TUpdateClient(std::string CAFile) : FCAFile(std::move(CAFile))
{
  GlobalInit();
  FWindow = AllocateMessageWindow([this](TMessage& Msg) { Deliver(Msg); });
}

TUpdateClient::~TUpdateClient()
{
  // The window goes first, so that no handler is called while the client is being destroyed. The
  // join then waits until the worker has noticed the flag.
  DeallocateMessageWindow(FWindow); // later posts are dropped
  FCancel = true;
  if (FWorker.joinable())
    FWorker.join();
}

bool TUpdateClient::Begin()
{
  if (FBusy)
    return false;
  // A std::thread must be joined before a new one is assigned to it, or the program is terminated.
  if (FWorker.joinable())
    FWorker.join();
  // The flag is reset before the worker exists, so a Cancel from an earlier transfer does not end
  // the new one, and a later one is not lost.
  FCancel = false;
  FBusy = true;
  return true;
}

bool TUpdateClient::StartRequest(const std::string& Address, TReplyEvent OnReply)
{
  if (!Begin())
    return false;
  FOnReply = std::move(OnReply);
  // The worker gets its own copy of the address, as the caller's text may be gone before it runs.
  FWorker = std::thread([this, Address] { Run(Address, "", "", false); });
  return true;
}

bool TUpdateClient::StartDownload(const std::string& Address, const std::string& Path, const std::string& PublicKey,
                                  TProgressEvent OnProgress, TDownloadEvent OnDone)
{
  if (!Begin())
    return false;
  FOnProgress = std::move(OnProgress);
  FOnDone = std::move(OnDone);
  FWorker = std::thread([this, Address, Path, PublicKey] { Run(Address, Path, PublicKey, true); });
  return true;
}

void TUpdateClient::Cancel()
{
  // This sets the flag and does not wait. The worker sees it in the next progress call, and the
  // end still arrives through Deliver, with FBusy set until then.
  FCancel = true;
}

void TUpdateClient::Run(const std::string& Address, const std::string& Path, const std::string& PublicKey,
                        bool Download)
{
  // The outcome is collected in local variables and published in one step at the end, so the lock
  // is not held during a transfer.
  bool ReplyOk = false;
  std::string Reply;
  TDownloadResult Result = TDownloadResult::drFailed;
  std::string Reason;
  try {
    TProgressState Progress;
    Progress.Cancel = &FCancel;
    Progress.Window = FWindow;
    if (!Download) {
      TSink Sink;
      Sink.Text = &Reply;
      Sink.Limit = MaxReplyBytes;
      ReplyOk = Transfer(Address, true, Sink, Progress, FCAFile, ConnectTimeoutMs, ReadTimeoutMs) == CURLE_OK;
      if (!ReplyOk)
        Reply.clear();
    } else {
      std::string Key;
      bool Created = false;
      if (!DecodePublicKey(PublicKey, Key)) {
        // Nothing could be verified: not worth fetching.
        Result = TDownloadResult::drNotVerified;
        Reason = "no public key for installers";
      } else if (unlink(Path.c_str()) != 0 && errno != ENOENT) {
        Reason = "cannot replace " + Path;
      } else if (std::unique_ptr<std::FILE, TFileClose> File{CreateWorkFile(Path)}; !File) {
        Reason = "cannot create " + Path;
      } else {
        Created = true;
        TSink Sink;
        Sink.File = File.get();
        Sink.Limit = MaxDownloadBytes;
        Progress.Report = true;
        const CURLcode Code = Transfer(Address, false, Sink, Progress, FCAFile, ConnectTimeoutMs, ReadTimeoutMs);
        // Closing writes out the buffered rest, so a full disk may show up only here. It also has
        // to happen before VerifyFileSignature, which reads the file again by its name.
        const bool Closed = std::fclose(File.release()) == 0;
        std::string Signature;
        TSink SigSink;
        SigSink.Text = &Signature;
        SigSink.Limit = MaxSignatureBytes;
        TProgressState SigProgress;
        SigProgress.Cancel = &FCancel;
        // Cancelling is tested before the transfer's code, since an aborted transfer also returns
        // an error and would otherwise be reported as failed.
        if (FCancel) {
          Result = TDownloadResult::drCancelled;
        } else if (Code != CURLE_OK || !Closed) {
          Reason = Closed ? CurlReason(Code, Sink) : "the download could not be written";
        } else if (Transfer(Address + ".sig", false, SigSink, SigProgress, FCAFile, ConnectTimeoutMs,
                            ReadTimeoutMs) != CURLE_OK) {
          // The signature's transfer can be cancelled as well, so the flag is asked again to tell
          // that from a signature that could not be fetched.
          Result = FCancel ? TDownloadResult::drCancelled : TDownloadResult::drNotVerified;
          Reason = "no signature";
        } else if (!VerifyFileSignature(Path, Signature, Key, Reason)) {
          Result = TDownloadResult::drNotVerified;
        } else {
          Result = TDownloadResult::drOk;
        }
      }
      // Created is set once the new file is open, so nothing is removed when this run stopped
      // before creating it.
      if (Created && Result != TDownloadResult::drOk)
        unlink(Path.c_str());
    }
  } catch (const std::exception& E) {
    // An exception leaving the thread function would terminate the program. It becomes a failed
    // result instead, and the final message is still posted, without which FBusy would stay set.
    ReplyOk = false;
    Reply.clear();
    Result = TDownloadResult::drFailed;
    Reason = E.what();
  } catch (...) {
    ReplyOk = false;
    Reply.clear();
    Result = TDownloadResult::drFailed;
    Reason = "unknown error";
  }
  {
    std::lock_guard<std::mutex> Guard(FLock);
    FReplyOk = ReplyOk;
    FReply = std::move(Reply);
    FResult = Result;
    FReason = std::move(Reason);
  }
  PostMessageTo(FWindow, WM_TRANSFER_DONE);
}

void TUpdateClient::Deliver(TMessage& Msg)
{
  if (Msg.Msg == WM_DL_PROGRESS) {
    // A progress message that arrives after the transfer's end finds FBusy cleared and is dropped.
    if (FBusy && FOnProgress)
      FOnProgress(int64_t(Msg.WParam), int64_t(Msg.LParam));
    return;
  }
  if (Msg.Msg != WM_TRANSFER_DONE)
    return;
  if (FWorker.joinable())
    FWorker.join(); // it has posted its last message
  // FBusy is cleared and the handlers are moved out before the call, so a handler can start the
  // next transfer at once without its new handlers being wiped here.
  FBusy = false;
  // The handlers may destroy the client: nothing of it is touched after them.
  TReplyEvent OnReply = std::move(FOnReply);
  TDownloadEvent OnDone = std::move(FOnDone);
  FOnReply = nullptr;
  FOnDone = nullptr;
  FOnProgress = nullptr;
  bool ReplyOk;
  std::string Reply;
  TDownloadResult Result;
  std::string Reason;
  {
    std::lock_guard<std::mutex> Guard(FLock);
    // The results are taken into local variables, so the handler runs without the lock and may
    // start or destroy things freely.
    ReplyOk = FReplyOk;
    Reply = std::move(FReply);
    Result = FResult;
    Reason = std::move(FReason);
  }
  // StartRequest sets just the reply handler and StartDownload just the done handler, so the one
  // that is set tells which kind of transfer has ended.
  if (OnReply)
    OnReply(ReplyOk, Reply);
  else if (OnDone)
    OnDone(Result, Reason);
}
