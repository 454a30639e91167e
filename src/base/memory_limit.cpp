/*
 * Works out memory budgets from the machine's memory and a file's index size, and applies such
 * budgets as address-space limits on the calling process. The figures are plain byte counts, which
 * memory_text words for people.
 */
#include "base/memory_limit.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace clipvane {

std::uint64_t default_memory_limit()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::uint64_t one_gib = std::uint64_t(1) << 30;
    if (pages <= 0 || page_size <= 0)
        return one_gib;
    return std::max(one_gib, std::uint64_t(pages) * std::uint64_t(page_size) / 2);
}

std::uint64_t file_memory_allowance(std::uint64_t index_bytes)
{
    // Saturates: an index that claims to be near 2^64 bytes asks for all.
    const std::uint64_t most = ~std::uint64_t(0);
    // The multiplication by 9 comes before the halving, so it is the undivided product that must
    // fit in 64 bits.
    if (index_bytes > (most - index_memory_base) / 9)
        return most;
    // A 40 MiB index gives 48 + 180 = 228 MiB, raised to 256; a 100 MiB index gives 498 MiB.
    return std::max(file_memory_base, index_memory_base + index_bytes * 9 / 2);
}

std::uint64_t mapped_bytes()
{
#ifdef __linux__
    // Opened once and read again at each call: a sandboxed process may
    // open nothing in /proc later.
    static const int statm = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (statm < 0)
        return 0;
    char text[128];
    // Reading at offset 0 gets fresh figures from the kept descriptor without a seek. One byte
    // stays free for the terminator.
    const ssize_t n = ::pread(statm, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    // Parsing stops at the first space, so this is the first field, the total size in pages.
    const unsigned long long pages = std::strtoull(text, nullptr, 10);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages == 0 || page_size <= 0)
        return 0;
    return std::uint64_t(pages) * std::uint64_t(page_size);
#else
    return 0;
#endif
}

std::string memory_text(std::uint64_t bytes)
{
    const std::uint64_t mib = std::uint64_t(1) << 20;
    const std::uint64_t gib = std::uint64_t(1) << 30;
    if (bytes >= gib && bytes % gib == 0)
        return std::to_string(bytes / gib) + " GiB";
    // 1.5 GiB reads "1536 MiB", and a single byte "1 MiB".
    return std::to_string(bytes / mib + (bytes % mib != 0)) + " MiB";
}

void cap_address_space(std::uint64_t bytes)
{
    if (bytes == 0)
        return;
    const rlimit cap{rlim_t(bytes), rlim_t(bytes)};
    ::setrlimit(RLIMIT_AS, &cap);
}

void set_address_space_allowance(std::uint64_t bytes)
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0)
        return;
    limit.rlim_cur = (limit.rlim_max == RLIM_INFINITY || bytes < limit.rlim_max) ? rlim_t(bytes) : limit.rlim_max;
    ::setrlimit(RLIMIT_AS, &limit);
}

} // namespace clipvane
