// The DLL entry point: makes the registry at load and ends it at unload.
#include <windows.h>

#include "host/library.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return scriptsock::loadLibrary() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      // At process exit (reserved != null) the system has already ended every
      // other thread and reclaims all handles; tearing down then gains nothing.
      if (reserved == nullptr) scriptsock::unloadLibrary();
      return TRUE;
    default:
      return TRUE;
  }
}
