/* Stands in for the history recovery tool in development builds and tests.
   It appends to a marker file what it was started with: a line
   "cwd=<working folder>" and a line "args=<count>". The marker is the file
   named by KESTRIVE_RECOVERY_MARKER, else "recovery-standin.marker" beside the
   program. Then it exits with the code in KESTRIVE_RECOVERY_EXIT (0 when unset). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>

/* UTF-8 of a wide text into out (size bytes); empty when it does not fit. */
static void toUtf8(const wchar_t* text, char* out, int size) {
    if (WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL) <= 0) out[0] = '\0';
}

int main(int argc, char** argv) {
    (void)argv;
    static wchar_t marker[32768], folder[32768];
    DWORD n = GetEnvironmentVariableW(L"KESTRIVE_RECOVERY_MARKER", marker, 32768);
    if (n == 0 || n >= 32768) {
        DWORD m = GetModuleFileNameW(NULL, marker, 32768);
        if (m == 0 || m >= 32768) return 100;
        wchar_t* slash = wcsrchr(marker, L'\\');
        if (slash == NULL || (size_t)(slash - marker) + 25 >= 32768) return 100;
        wcscpy(slash + 1, L"recovery-standin.marker");
    }
    DWORD f = GetCurrentDirectoryW(32768, folder);
    if (f == 0 || f >= 32768) folder[0] = L'\0';
    static char folderUtf8[131072];
    toUtf8(folder, folderUtf8, (int)sizeof folderUtf8);
    FILE* out = _wfopen(marker, L"ab");
    if (out == NULL) return 101;
    fprintf(out, "cwd=%s\nargs=%d\n", folderUtf8, argc - 1);
    fclose(out);
    const char* code = getenv("KESTRIVE_RECOVERY_EXIT");
    return code != NULL ? atoi(code) : 0;
}
#else
#include <limits.h>
#include <unistd.h>

int main(int argc, char** argv) {
    (void)argv;
    char marker[PATH_MAX + 32], folder[PATH_MAX];
    const char* named = getenv("KESTRIVE_RECOVERY_MARKER");
    if (named != NULL && *named != '\0') {
        snprintf(marker, sizeof marker, "%s", named);
    } else {
        ssize_t m = readlink("/proc/self/exe", marker, PATH_MAX);
        if (m <= 0) return 100;
        marker[m] = '\0';
        char* slash = strrchr(marker, '/');
        if (slash == NULL) return 100;
        strcpy(slash + 1, "recovery-standin.marker");
    }
    if (getcwd(folder, sizeof folder) == NULL) folder[0] = '\0';
    FILE* out = fopen(marker, "ab");
    if (out == NULL) return 101;
    fprintf(out, "cwd=%s\nargs=%d\n", folder, argc - 1);
    fclose(out);
    const char* code = getenv("KESTRIVE_RECOVERY_EXIT");
    return code != NULL ? atoi(code) : 0;
}
#endif
