// Test stand-in for the desktop's opener command: appends each argument it
// receives, one per line with a NUL before the newline, to the file named
// by FAKE_OPENER_LOG. With FAKE_OPENER_HOLD set, it then writes its
// process id to that file and sleeps 30 s, like a viewer left open.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char *argv[])
{
    const char *log = std::getenv("FAKE_OPENER_LOG");
    if (!log)
        return 2;
    std::FILE *out = std::fopen(log, "ab");
    if (!out)
        return 2;
    std::fprintf(out, "argc=%d\n", argc - 1);
    for (int i = 1; i < argc; ++i)
        std::fprintf(out, "%s%c\n", argv[i], '\0');
    std::fclose(out);
    if (const char *hold = std::getenv("FAKE_OPENER_HOLD")) {
        if (std::FILE *pid = std::fopen(hold, "w")) {
            std::fprintf(pid, "%ld\n", long(getpid()));
            std::fclose(pid);
        }
        sleep(30);
    }
    return 7; // a failing exit status the caller must ignore
}
