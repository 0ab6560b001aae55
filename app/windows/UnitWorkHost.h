// What a work window (the cutter, the joiner) needs of the window that opens
// it, so that the work windows know nothing of the main window.
#pragma once

#include <QPoint>

class TSkinForm;

class TWorkWindowHost {
public:
  // Hides the host; returns the place where the work window opens.
  virtual QPoint HideForWork() = 0;
  // Shows the host again at Place (where the work window was closed).
  virtual void RestoreAfterWork(QPoint Place) = 0;
  // Opens the help page (the work windows' Help button).
  virtual void OpenHelp() = 0;

protected:
  ~TWorkWindowHost() = default;
};

// Runs Window modally at the host's place while the host is hidden; the host
// comes back where Window was closed however the run ends.
void RunWorkWindow(TWorkWindowHost& Host, TSkinForm& Window);
