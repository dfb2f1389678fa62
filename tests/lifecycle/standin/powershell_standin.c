/* Stand-in for powershell.exe in the lifecycle tests (Wine's own powershell.exe
   does nothing and exits 0, so it would prove nothing). It appends what it was
   given to the file named by KESTRIVE_STANDIN_LOG: a line "pid=<id>", a line
   "handles=null" when standard input, output and error are all the null device
   (else "handles=other"), then one line per argument. Then it exits with the
   code in KESTRIVE_STANDIN_EXIT, or waits forever when that says "hang". A
   list such as "0,2" gives the n-th run (counted in the log) the n-th code,
   and every later run the last one. */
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
static void hang(void) {
    Sleep(INFINITE);
}
#else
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
static void hang(void) {
    for (;;)
        pause();
}
#define STD_INPUT_HANDLE 0
#define STD_OUTPUT_HANDLE 1
#define STD_ERROR_HANDLE 2
#endif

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
    const char* behaviour = getenv("KESTRIVE_STANDIN_EXIT");
    if (behaviour != NULL && strcmp(behaviour, "hang") == 0) hang();
    if (behaviour == NULL) return 0;
    for (; earlierRuns > 0 && strchr(behaviour, ',') != NULL; --earlierRuns)
        behaviour = strchr(behaviour, ',') + 1;
    return atoi(behaviour);
}
