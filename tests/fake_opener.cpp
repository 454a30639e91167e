// Test stand-in for the desktop's opener command: appends each argument it
// receives, one per line with a NUL before the newline, to the file named
// by FAKE_OPENER_LOG. With FAKE_OPENER_HOLD set, it then writes its
// process id to that file and sleeps 30 s, like a viewer left open.
//
// Started as "xdg-mime" ("xdg-mime query default TYPE"), it stands in for
// the desktop's record of default applications instead: it appends TYPE
// and a line feed to FAKE_MIME_LOG and prints "viewer.desktop", or, for
// the type in FAKE_MIME_NONE, prints nothing and exits with
// FAKE_MIME_STATUS (0 when unset).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

int answer_mime_query(int argc, char *argv[])
{
    if (argc != 4 || std::strcmp(argv[1], "query") != 0 || std::strcmp(argv[2], "default") != 0)
        return 1;
    if (const char *log = std::getenv("FAKE_MIME_LOG"))
        if (std::FILE *out = std::fopen(log, "ab")) {
            std::fprintf(out, "%s\n", argv[3]);
            std::fclose(out);
        }
    const char *none = std::getenv("FAKE_MIME_NONE");
    if (none && std::strcmp(none, argv[3]) == 0) {
        const char *status = std::getenv("FAKE_MIME_STATUS");
        return status ? std::atoi(status) : 0;
    }
    std::printf("viewer.desktop\n");
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const char *slash = std::strrchr(argv[0], '/');
    if (std::strcmp(slash ? slash + 1 : argv[0], "xdg-mime") == 0)
        return answer_mime_query(argc, argv);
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
