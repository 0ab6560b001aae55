// The preparation of a cut run on a thread of its own: the rows' probes (key
// frames, where copies end), then the run's set-up (its lists written and its
// tasks added; each task opens the file). The window's thread stays free
// meanwhile and takes the result in one value once the thread has ended.
#pragma once

#include "CutJobs.h"
#include "CutProbes.h"
#include "StoppableOpen.h"

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

class TCustomEncoder;

struct TCutRequest {
  TCutSource Source;
  std::vector<TCutRow> Rows; // KeyFrame and NextKeyFrame filled for the copying modes
  TCutMode Mode = cmKeyFrame;
  TEncodingFields Fields;
  std::string AutoText = "Auto";
  bool InOne = false;
  std::string OutputFolder;
  std::string WorkFolder; // with a trailing "/"
};

// A segment whose tasks were added: where it ends on the source, the output
// that holds it, and how long that output is meant to last.
struct TCutSegmentOutput {
  size_t Segment = 0; // from 0
  int64_t End = 0;
  int64_t Marked = 0;
  std::string Output;
};

// What a set-up leaves besides the tasks it added to the encoder.
struct TCutSetUp {
  std::vector<TCutSegmentOutput> Segments;
  std::string Errors; // one line per refused segment
  std::string FirstOutput;
  TCutRunLists Lists; // the temporary files and the output names taken
  std::vector<TDeferredJoin> Deferred;
  std::vector<std::string> TaskOutputs; // the file each task writes, by task index
  int TaskTotal = 0;                    // the tasks, and the joins of the second batch
};

// Whether the segment holds a picture of the source (on its frame grid);
// for a source without pictures, whether it is longer than nothing.
bool HoldsPicture(const TCutSource& Source, const TCutRow& Row);

// Adds Command as a task; false with Error ("<ErrorWord>: <why>") when the
// encoder refuses it. Output: the file it writes (asked for now: a task that
// has ended has none any more). Stop ends the task's opens.
bool AddCutTask(TCustomEncoder& Encoder, const std::string& Command, const std::string& ErrorWord, int& Index,
                std::string& Output, std::string& Error, const TReadStop* Stop = nullptr);
// Builds every segment's commands, writes their lists and adds their tasks,
// until Stop is given; the tasks' opens see it too. A segment that holds no
// picture refuses the whole run before any name is taken.
TCutSetUp SetUpCutTasks(const TCutRequest& Request, TCustomEncoder& Encoder, const TCutNaming& Naming,
                        const std::string& ErrorWord, const TReadStop* Stop = nullptr);
// Clears the encoder's tasks and removes the run's temporary files; its
// deferred joins go with them.
void DropCutTasks(TCustomEncoder& Encoder, TCutSetUp& SetUp);

struct TCutPrepared {
  std::vector<TCutRow> Rows; // as probed
  TCutSetUp SetUp;           // empty after a stop or an error: taken back already
  // The probes could not open the source or failed: why, naming the file.
  std::string Error;
};

class TCutPreparation {
public:
  TCutPreparation() = default;
  // Stops the thread and waits for it.
  ~TCutPreparation();
  TCutPreparation(const TCutPreparation&) = delete;
  TCutPreparation& operator=(const TCutPreparation&) = delete;

  // Starts the thread (throws what starting a thread throws). On it:
  // Progress after each row (rows done, rows in all), Done once at the end,
  // stopped or not; neither may block on the main thread. Encoder must
  // outlive the thread.
  void Start(const TCutRequest& Request, TCustomEncoder& Encoder, TCutNaming Naming, std::string ErrorWord,
             std::function<void(size_t Done, size_t Total)> Progress, std::function<void()> Done);
  // Any thread; the thread ends soon after.
  void Stop() { FStop.Stop(); }
  bool Stopped() const { return FStop.Stopped(); }
  // Waits for the thread to end and hands over what it made.
  TCutPrepared Finish();

  // Test seams. On the main thread before the thread starts (a throw is a
  // failed start); on the thread before each row's probes, and with the
  // number of rows before the set-up; on the thread once the set-up has
  // added its tasks.
  std::function<void()> BeforeStart;
  std::function<void(size_t Row)> BeforeRow;
  std::function<void()> AfterSetUp;

private:
  void Prepare(const TCutRequest& Request, TCustomEncoder& Encoder, const TCutNaming& Naming,
               const std::string& ErrorWord, const std::function<void(size_t, size_t)>& Progress);

  TReadStop FStop;
  TCutPrepared FResult; // the thread's until it has ended
  std::thread FThread;
};
