/*
 * Probes a cut's rows on a separate thread, then turns them into encoder tasks, list files and
 * deferred joins. Start launches Prepare, which fills in the key frames and passes the probed rows
 * to SetUpCutTasks; that builds each segment's commands and adds them through AddCutTask. One stop
 * flag reaches the probes, the segment loop and the encoder's opens. The thread writes FResult
 * without a lock, so it may be read only after the join in Finish. A stop or an error during
 * set-up takes back the tasks and temporary files.
 */
#include "CutPreparation.h"

#include "FFDecode.h"
#include "FFEncode.h"
#include "FFLogWorker.h"

#include <unistd.h>

#include <exception>
#include <utility>

namespace {

// Breaks stand only between lines, so an empty text means that no error was recorded; the callers
// test for that.
void AddLine(std::string& Lines, const std::string& Line) { Lines += (Lines.empty() ? "" : "\r\n") + Line; }

std::string EmptySegmentText(size_t Index, const TCutRow& Row)
{
  return "segment " + std::to_string(Index + 1) + " (" + FormatArgTime(Row.Start) + " - " + FormatArgTime(Row.End) +
         ") holds no picture";
}

} // namespace

// End is exclusive. With pictures at 0, 40000 and 80000, a row from 41000 to 80000 holds none,
// because its first picture would be 80000; an End of 80001 makes it hold one.
bool HoldsPicture(const TCutSource& Source, const TCutRow& Row)
{
  const int64_t S = ClampToFirstKeyFrame(Source, Row.Start);
  const int64_t E = ClampToFirstKeyFrame(Source, Row.End);
  return FirstPictureAtOrAfter(Source, S) < E;
}

bool AddCutTask(TCustomEncoder& Encoder, const std::string& Command, const std::string& ErrorWord, int& Index,
                std::string& Output, std::string& Error, const TReadStop* Stop)
{
  Index = -1;
  Output.clear();
  try {
    Index = Encoder.AddTask(Command, nullptr, Stop ? &Stop->Flag() : nullptr);
  } catch (const std::exception& E) {
    Error = ErrorWord + ": " + E.what();
    return false;
  }
  // The encoder can refuse by an exception or by a negative index; both end as false with Error
  // set.
  if (Index < 0) {
    Error = ErrorWord + ": " + Encoder.LastErrMsg;
    return false;
  }
  // The task is already added here, so failing to learn its file name is only logged: the result
  // stays true with Output empty.
  try {
    Output = Encoder.OutputFileName(Index, 0);
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Cut: %s", E.what());
  }
  return true;
}

TCutSetUp SetUpCutTasks(const TCutRequest& Request, TCustomEncoder& Encoder, const TCutNaming& Naming,
                        const std::string& ErrorWord, const TReadStop* Stopper)
{
  TCutSetUp Run;
  // A segment between two pictures would give a head of negative length or
  // an empty output: the whole run is refused before any name is taken.
  for (size_t I = 0; I < Request.Rows.size(); ++I)
    if (!HoldsPicture(Request.Source, Request.Rows[I]))
      AddLine(Run.Errors, ErrorWord + ": " + EmptySegmentText(I, Request.Rows[I]));
  if (!Run.Errors.empty())
    return Run;
  auto Stop = [&] { return Stopper && Stopper->Stopped(); };
  auto Add = [&](const std::string& Command) {
    int Index = -1;
    std::string Output, Error;
    if (!AddCutTask(Encoder, Command, ErrorWord, Index, Output, Error, Stopper)) {
      AddLine(Run.Errors, Error);
      return false;
    }
    // The slot is the encoder's task index, not the order of adding. The vector only grows, and
    // skipped slots stay empty.
    if (Run.TaskOutputs.size() <= size_t(Index))
      Run.TaskOutputs.resize(size_t(Index) + 1);
    Run.TaskOutputs[size_t(Index)] = Output;
    ++Run.TaskTotal;
    return true;
  };
  for (size_t I = 0; I < Request.Rows.size() && !Stop(); ++I) {
    TSegmentJob Job;
    Job.Source = Request.Source;
    Job.Row = Request.Rows[I];
    Job.Mode = Request.Mode;
    Job.Fields = Request.Fields;
    Job.AutoText = Request.AutoText;
    Job.InOne = Request.InOne;
    Job.IsFirst = I == 0;
    Job.IsLast = I + 1 == Request.Rows.size();
    Job.OutputFolder = Request.OutputFolder;
    Job.WorkFolder = Request.WorkFolder;
    // Run.Lists gathers names, temporary files and all-in-one parts from row to row, so the rows
    // must be built in order.
    TSegmentCommands C = BuildSegmentCommands(Job, Run.Lists, Naming);
    // A refused segment does not end the loop, so later rows can still report their own errors;
    // Prepare drops the whole set-up afterwards.
    if (!C.ErrorText.empty()) {
      AddLine(Run.Errors, ErrorWord + ": " + C.ErrorText);
      continue;
    }
    std::string Error;
    bool Written = true;
    // The lists must be on disk before Add, since a task opens its inputs when it is added.
    for (const TListFile& L : C.Lists)
      if (!WriteListFile(L.Path, L.Text, Error)) {
        AddLine(Run.Errors, ErrorWord + ": " + Error);
        Written = false;
        break;
      }
    if (!Written)
      continue;
    if (!C.OutputPath.empty() && Run.FirstOutput.empty())
      Run.FirstOutput = C.OutputPath;
    if (!C.Head.empty() && !Add(C.Head))
      continue;
    // Adding the head may have taken a while, so the stop is looked at again before the next open.
    if (Stop())
      break;
    if (!C.Main.empty() && !Add(C.Main))
      continue;
    if (C.Deferred) {
      // A single part is moved into place without a join, so it adds nothing to the total. A head,
      // a main command and a two-part join count as 3.
      if (C.Deferred->Parts.size() > 1)
        ++Run.TaskTotal; // the join of the second batch
      Run.Deferred.push_back(*C.Deferred);
    }
    Run.Segments.push_back({I, ClampToFirstKeyFrame(Request.Source, Job.Row.End),
                            SegmentDuration(Request.Source, Job.Row), C.OutputPath});
  }
  // All into one: the one output holds every segment.
  if (Request.InOne) {
    // The sum is complete before any Marked is overwritten: segments of 10 and 5 seconds both end
    // up with 15.
    int64_t Marked = 0;
    for (const TCutSegmentOutput& S : Run.Segments)
      Marked += S.Marked;
    for (TCutSegmentOutput& S : Run.Segments) {
      S.Output = Run.FirstOutput;
      S.Marked = Marked;
    }
  }
  return Run;
}

// A failure to clear the tasks is logged and the files are removed all the same. Names whose file
// was never written are passed over, and the emptied lists make a second call remove nothing.
void DropCutTasks(TCustomEncoder& Encoder, TCutSetUp& SetUp)
{
  try {
    Encoder.ClearTasks();
  } catch (const std::exception& E) {
    LogWorker().LogFmt(nullptr, llError, "Cut: %s", E.what());
  }
  for (const std::string& F : SetUp.Lists.TempFiles)
    ::unlink(F.c_str());
  SetUp.Lists.TempFiles.clear();
  SetUp.Deferred.clear();
}

TCutPreparation::~TCutPreparation()
{
  // The stop comes first to keep the wait short. The join is required: destroying a joinable
  // std::thread terminates the program.
  Stop();
  if (FThread.joinable())
    FThread.join();
}

void TCutPreparation::Start(const TCutRequest& Request, TCustomEncoder& Encoder, TCutNaming Naming,
                            std::string ErrorWord, std::function<void(size_t, size_t)> Progress,
                            std::function<void()> Done)
{
  if (BeforeStart)
    BeforeStart();
  // The request is copied into the thread, but the encoder is held by reference. Assigning to a
  // joinable thread terminates the program, so Finish must come before another Start.
  FThread = std::thread([this, Request, &Encoder, Naming = std::move(Naming), ErrorWord = std::move(ErrorWord),
                         Progress = std::move(Progress), Done = std::move(Done)] {
    Prepare(Request, Encoder, Naming, ErrorWord, Progress);
    // An exception leaving the thread's function would terminate the program, so whatever Done
    // throws is caught and logged.
    try {
      if (Done)
        Done();
    } catch (...) {
      LogWorker().Log(nullptr, llError, "Cut: the end of the preparation was not delivered");
    }
  });
}

void TCutPreparation::Prepare(const TCutRequest& Request, TCustomEncoder& Encoder, const TCutNaming& Naming,
                              const std::string& ErrorWord, const std::function<void(size_t, size_t)>& Progress)
{
  const std::string& File = Request.Source.FileName;
  TCutPrepared& R = FResult;
  R.Rows = Request.Rows;
  try {
    TZAVidivir Decoder;
    std::string Error;
    if (!LoadForProbes(Decoder, File, FStop, Error)) {
      R.Error = Error;
    } else {
      const size_t Total = R.Rows.size();
      // The index passed in equals the number of rows already done, so the first row reports no
      // progress.
      FindRowKeyFrames(Decoder, Request.Mode, R.Rows, &FStop, [&](size_t Row) {
        if (Progress && Row > 0)
          Progress(Row, Total);
        if (BeforeRow)
          BeforeRow(Row);
      });
    }
  } catch (const TProbeOpenError& E) {
    R.Error = E.what();
  } catch (const std::exception& E) {
    R.Error = File + ": " + E.what();
  } catch (...) {
    R.Error = File + ": the key-frame search failed";
  }
  // What a stop cut short is no error.
  if (FStop.Stopped())
    R.Error.clear();
  if (!R.Error.empty()) {
    LogWorker().LogFmt(nullptr, llError, "Cut: %s", R.Error.c_str());
    return;
  }
  if (FStop.Stopped())
    return;
  if (BeforeRow)
    BeforeRow(R.Rows.size());
  if (FStop.Stopped())
    return;
  try {
    // The set-up works on a copy that carries the probed rows; the request itself still holds the
    // rows as they were before the search.
    TCutRequest Probed = Request;
    Probed.Rows = R.Rows;
    R.SetUp = SetUpCutTasks(Probed, Encoder, Naming, ErrorWord, &FStop);
    if (AfterSetUp)
      AfterSetUp();
  } catch (const std::exception& E) {
    AddLine(R.SetUp.Errors, ErrorWord + ": " + E.what());
  }
  // Freeing the tasks closes the file as often as adding them opened it:
  // here too, off the window's thread.
  if (FStop.Stopped() || !R.SetUp.Errors.empty()) {
    DropCutTasks(Encoder, R.SetUp);
    // Only the error texts survive, so the result names no task or output that was just dropped.
    TCutSetUp Refused;
    Refused.Errors = std::move(R.SetUp.Errors);
    R.SetUp = std::move(Refused);
  }
}

TCutPrepared TCutPreparation::Finish()
{
  if (FThread.joinable())
    FThread.join();
  // The result is moved out, so it can be taken only once per run.
  return std::move(FResult);
}
