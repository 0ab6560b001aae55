#include "UnitClipdeck.h"

// Stand-ins until the main window is built.
QPoint HideMainForWork() { return {}; }
void RestoreMainAfterWork(QPoint) {}
