// The main window.
#pragma once

#include <QPoint>

// Remembers the main window's place, hides its shadow and the window; returns
// the place so that a work window can open there.
QPoint HideMainForWork();
// Moves the main window to Place, shows it with its shadow and raises it.
void RestoreMainAfterWork(QPoint Place);
