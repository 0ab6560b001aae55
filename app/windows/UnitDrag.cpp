/*
 * Reads the local files out of a drop and lets a widget accept them. Counting and lookup both go
 * through DropFileNames, so the numbers follow the filtered list and not the raw one. The handler
 * is an event filter on its target: it puts the same test, and the CanDrop question, on entering,
 * on moving and once more on the drop before OnDrop runs.
 */
#include "UnitDrag.h"

#include "UnitMessage.h"

#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

std::vector<std::string> DropFileNames(const QMimeData* Drop)
{
  std::vector<std::string> Names;
  if (!Drop || !Drop->hasUrls())
    return Names;
  for (const QUrl& Url : Drop->urls()) {
    if (!Url.isLocalFile())
      continue;
    // Only a whole absolute name: a NUL would cut the name the file system
    // sees short of the one checked, and a relative one depends on where
    // the program was started.
    const QString Name = Url.toLocalFile();
    if (Name.startsWith('/') && !Name.contains(QChar(0)))
      Names.push_back(Name.toStdString());
  }
  return Names;
}

int DropFileCount(const QMimeData* Drop)
{
  return int(DropFileNames(Drop).size());
}

std::string DropFileName(const QMimeData* Drop, int N)
{
  const auto Names = DropFileNames(Drop);
  // With two names, N 1 and 2 find them; 0 and 3 give an empty string.
  if (N < 1 || N > int(Names.size()))
    return {};
  return Names[N - 1];
}

TFileDropHandler::TFileDropHandler(QWidget* Target, std::function<void(const QMimeData&)> OnDrop,
                                   std::function<bool()> CanDrop)
    : QObject(Target), FOnDrop(std::move(OnDrop)), FCanDrop(std::move(CanDrop))
{
  Target->setAcceptDrops(true);
  Target->installEventFilter(this);
}

bool TFileDropHandler::Accepting(const QMimeData* Data) const
{
  return DropFileCount(Data) > 0 && (!FCanDrop || FCanDrop());
}

bool TFileDropHandler::eventFilter(QObject* Watched, QEvent* Event)
{
  switch (Event->type()) {
  case QEvent::DragEnter:
  case QEvent::DragMove: {
    // Both drag events derive from QDropEvent, so one cast serves them.
    auto* E = static_cast<QDropEvent*>(Event);
    if (Accepting(E->mimeData()))
      E->acceptProposedAction();
    else
      E->ignore();
    // True ends the event here, before the widget's own handlers.
    return true;
  }
  case QEvent::Drop: {
    auto* E = static_cast<QDropEvent*>(Event);
    if (!Accepting(E->mimeData())) {
      E->ignore();
      return true;
    }
    E->acceptProposedAction();
    if (FOnDrop)
      Guarded(qobject_cast<QWidget*>(Watched) ? static_cast<QWidget*>(Watched)->window() : nullptr,
              [&] { FOnDrop(*E->mimeData()); });
    return true;
  }
  default:
    break;
  }
  return QObject::eventFilter(Watched, Event);
}
