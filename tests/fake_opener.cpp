// Test stand-in for the desktop's opener command: appends each argument it
// receives, one per line with a NUL before the newline, to the file named
// by FAKE_OPENER_LOG.
#include <cstdio>
#include <cstdlib>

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
    return 7; // a failing exit status the caller must ignore
}
