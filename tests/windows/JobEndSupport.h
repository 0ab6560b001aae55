// Cancel pressed just as a job ends. The run's last notice is held back when
// it comes and handed to the window right after the click on Cancel: either
// straight after it (the end was already waiting when the click came) or
// once the cancel question shows (the end comes while it is asked). The
// question is a real box meanwhile, watched from inside its own loop.
#pragma once

#include "FFEncode.h"
#include "UnitMessage.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <utility>

enum class TEndComes { BeforeTheQuestion, WhileTheQuestionShows };

class TCancelAsTheJobEnds {
public:
  // Ended: the window has taken the job's end (its completion shows).
  TCancelAsTheJobEnds(TCustomEncoder& Encoder, QPushButton* Cancel, std::function<bool()> Ended, TEndComes When)
      : FEncoder(Encoder), FCancel(Cancel), FEnded(std::move(Ended)), FWhen(When), FForward(Encoder.OnTerminate)
  {
    // Boxes show for real: the question must be one the window can take down.
    SetMessageBoxResponder(nullptr);
    FEncoder.OnTerminate = [this](TObject* Sender, const TTerminateInfo& Info) {
      if (Info.TaskIndex >= 0 || FClicked) {
        FForward(Sender, Info);
        return;
      }
      FClicked = true;
      FHeld = [this, Sender, Info] { FForward(Sender, Info); };
      QMetaObject::invokeMethod(qApp, [this] { FCancel->click(); }, Qt::QueuedConnection);
      if (FWhen == TEndComes::BeforeTheQuestion)
        QMetaObject::invokeMethod(qApp, [this] { HandOverTheEnd(); }, Qt::QueuedConnection);
    };
    FWatch.setInterval(10);
    QObject::connect(&FWatch, &QTimer::timeout, [this] {
      auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!Box || !Box->isVisible())
        return;
      QuestionShown = true;
      if (FWhen == TEndComes::WhileTheQuestionShows)
        HandOverTheEnd();
      if (FEnded() && Box->isVisible()) {
        // Answered after the end, as the user would who sees it still there.
        QuestionOutlivedTheJob = true;
        Box->button(QMessageBox::Yes)->click();
      }
    });
    FWatch.start();
  }
  ~TCancelAsTheJobEnds() { FEncoder.OnTerminate = FForward; }
  TCancelAsTheJobEnds(const TCancelAsTheJobEnds&) = delete;
  TCancelAsTheJobEnds& operator=(const TCancelAsTheJobEnds&) = delete;

  bool QuestionShown = false;
  bool QuestionOutlivedTheJob = false;

private:
  void HandOverTheEnd()
  {
    if (auto End = std::exchange(FHeld, nullptr))
      End();
  }

  TCustomEncoder& FEncoder;
  QPushButton* FCancel;
  std::function<bool()> FEnded;
  TEndComes FWhen;
  TTerminateEvent FForward;
  std::function<void()> FHeld;
  bool FClicked = false;
  QTimer FWatch;
};
