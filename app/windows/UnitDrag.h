// Files dropped on a window: the local files of a drop, counted and named
// from 1, and a handler that lets a widget take drops of files.
#pragma once

#include <QObject>

#include <functional>
#include <string>
#include <vector>

class QMimeData;
class QWidget;

// The number of local files in the drop: absolute names without a NUL
// ("file:relative.mp4" or a "%00" in an address is no file).
int DropFileCount(const QMimeData* Drop);
// The N-th local file (N from 1), whole; "" when there is no such file.
std::string DropFileName(const QMimeData* Drop, int N);
// All of them in order.
std::vector<std::string> DropFileNames(const QMimeData* Drop);

// Makes Target take drops that hold local files and hands each drop to
// OnDrop. While CanDrop answers false (the window is busy) drops are refused
// and left alone. The handler belongs to Target.
class TFileDropHandler : public QObject {
public:
  TFileDropHandler(QWidget* Target, std::function<void(const QMimeData& Drop)> OnDrop,
                   std::function<bool()> CanDrop = {});

protected:
  bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
  bool Accepting(const QMimeData* Data) const;
  std::function<void(const QMimeData&)> FOnDrop;
  std::function<bool()> FCanDrop;
};

inline TFileDropHandler* AcceptFileDrops(QWidget* Target, std::function<void(const QMimeData& Drop)> OnDrop,
                                         std::function<bool()> CanDrop = {})
{
  return new TFileDropHandler(Target, std::move(OnDrop), std::move(CanDrop));
}
