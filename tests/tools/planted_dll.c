// A DLL planted beside the agent under the name of a system DLL: when it is
// loaded it creates "<its own path>.loaded", so a test can tell whether the
// agent took it instead of the system's copy. It exports nothing; Wine fills
// imports it lacks with stubs, so a process that binds to it still starts.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  static const wchar_t kSuffix[] = L".loaded";
  wchar_t path[MAX_PATH + sizeof kSuffix / sizeof kSuffix[0]];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return TRUE;
  for (size_t i = 0; i < sizeof kSuffix / sizeof kSuffix[0]; ++i) path[n + i] = kSuffix[i];
  HANDLE marker =
      CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  return TRUE;
}
