/*
 * Passes the screen position from host to window and back around a modal run.
 */
#include "UnitWorkHost.h"

#include "UnitSkinForm.h"

void RunWorkWindow(TWorkWindowHost& Host, TSkinForm& Window)
{
  Window.move(Host.HideForWork());
  struct TRestore {
    TWorkWindowHost& Host;
    TSkinForm& Window;
    // Being a destructor, it also runs when exec throws.
    ~TRestore() { Host.RestoreAfterWork(Window.pos()); }
  } Restore{Host, Window};
  Window.exec();
}
