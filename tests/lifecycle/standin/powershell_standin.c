/* Stand-in for powershell.exe in the lifecycle tests (Wine's own powershell.exe
   does nothing and exits 0, so it would prove nothing). It appends what it was
   given to the file named by KESTRIVE_STANDIN_LOG: a line "pid=<id>", a line
   "handles=null" when standard input, output and error are all the null device
   (else "handles=other"), then one line per argument. Then it exits with the
   code in KESTRIVE_STANDIN_EXIT, or waits forever when that says "hang"
   (natively, "signal" kills it with SIGKILL instead). A
   list such as "0,2" gives the n-th run (counted in the log) the n-th code,
   and every later run the last one. With KESTRIVE_STANDIN_UPDATER set, it
   first appends "<time> Updater started." to program-update.log in the folder
   given after "-WorkDir", as the program updater does. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

static int isNullDevice(DWORD which) {
    HANDLE h = GetStdHandle(which);
    DWORD mode = 0;
    /* The null device is a character device that is no console. */
    return h != NULL && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR &&
           !GetConsoleMode(h, &mode);
}

static void writeArguments(FILE* log) {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; args != NULL && i < count; ++i) {
        char buffer[65536];
        int n = WideCharToMultiByte(CP_UTF8, 0, args[i], -1, buffer, (int)sizeof buffer, NULL, NULL);
        fprintf(log, "%s\n", n > 0 ? buffer : "<unconvertible>");
    }
    LocalFree(args);
}

static unsigned long processId(void) {
    return GetCurrentProcessId();
}

#define SEPARATOR "\\"
static char workDirBuffer[32768];
/* The argument after "-WorkDir", in UTF-8. */
static const char* workDir(void) {
    int count = 0;
    const char* found = NULL;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; args != NULL && i + 1 < count; ++i) {
        if (wcscmp(args[i], L"-WorkDir") == 0 &&
            WideCharToMultiByte(CP_UTF8, 0, args[i + 1], -1, workDirBuffer, (int)sizeof workDirBuffer, NULL,
                                NULL) > 0)
            found = workDirBuffer;
    }
    LocalFree(args);
    return found;
}
static FILE* fopenUtf8(const char* path) {
    wchar_t wide[32768];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, 32768) <= 0) return NULL;
    return _wfopen(wide, L"ab");
}
static void hang(void) {
    Sleep(INFINITE);
}
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

static int isNullDevice(int fd) {
    struct stat actual, null;
    return fstat(fd, &actual) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(actual.st_mode) &&
           actual.st_rdev == null.st_rdev;
}

static int savedArgc;
static char** savedArgv;
static void writeArguments(FILE* log) {
    for (int i = 1; i < savedArgc; ++i)
        fprintf(log, "%s\n", savedArgv[i]);
}

static unsigned long processId(void) {
    return (unsigned long)getpid();
}

#define SEPARATOR "/"
static const char* workDir(void) {
    for (int i = 1; i + 1 < savedArgc; ++i)
        if (strcmp(savedArgv[i], "-WorkDir") == 0) return savedArgv[i + 1];
    return NULL;
}
static FILE* fopenUtf8(const char* path) {
    return fopen(path, "ab");
}
static void hang(void) {
    for (;;)
        pause();
}
/* Ends as a crash would: killed by a signal, with no exit code. */
static void killed(void) {
    kill(getpid(), SIGKILL);
    hang();
}
#define STD_INPUT_HANDLE 0
#define STD_OUTPUT_HANDLE 1
#define STD_ERROR_HANDLE 2
#endif

static void writeUpdaterStarted(void) {
    const char* folder = workDir();
    if (folder == NULL) return;
    char path[32768];
    snprintf(path, sizeof path, "%s%s", folder, SEPARATOR "program-update.log");
    FILE* log = fopenUtf8(path);
    if (log == NULL) return;
    fputs("2026-12-14T12:00:00.0000000Z Updater started.\r\n", log);
    fclose(log);
}

int main(int argc, char** argv) {
#ifndef _WIN32
    savedArgc = argc;
    savedArgv = argv;
#else
    (void)argc;
    (void)argv;
#endif
    const char* logPath = getenv("KESTRIVE_STANDIN_LOG");
    int earlierRuns = 0;
    if (logPath != NULL && *logPath != '\0') {
        FILE* before = fopen(logPath, "rb");
        if (before != NULL) {
            /* Lines are long (encoded scripts): only their first four characters count. */
            char head[4];
            int c, column = 0;
            while ((c = fgetc(before)) != EOF) {
                if (c == '\n') {
                    column = 0;
                    continue;
                }
                if (column < 4) head[column] = (char)c;
                if (++column == 4 && memcmp(head, "pid=", 4) == 0) ++earlierRuns;
            }
            fclose(before);
        }
    }
    if (logPath != NULL && *logPath != '\0') {
        FILE* log = fopen(logPath, "ab");
        if (log != NULL) {
            int null = isNullDevice(STD_INPUT_HANDLE) && isNullDevice(STD_OUTPUT_HANDLE) &&
                       isNullDevice(STD_ERROR_HANDLE);
            fprintf(log, "pid=%lu\nhandles=%s\n", processId(), null ? "null" : "other");
            writeArguments(log);
            fclose(log);
        }
    }
    if (getenv("KESTRIVE_STANDIN_UPDATER") != NULL) writeUpdaterStarted();
    const char* behaviour = getenv("KESTRIVE_STANDIN_EXIT");
    if (behaviour != NULL && strcmp(behaviour, "hang") == 0) hang();
#ifndef _WIN32
    if (behaviour != NULL && strcmp(behaviour, "signal") == 0) killed();
#endif
    if (behaviour == NULL) return 0;
    for (; earlierRuns > 0 && strchr(behaviour, ',') != NULL; --earlierRuns)
        behaviour = strchr(behaviour, ',') + 1;
    return atoi(behaviour);
}
