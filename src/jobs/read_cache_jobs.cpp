/*
 * Passes both calls to the read cache with the same default file path.
 */
#include "jobs/read_cache_jobs.h"

#include "cache/read_cache.h"

namespace clipvane {

std::string remembered_reads_file()
{
    return default_cache_file();
}

std::size_t forget_remembered_reads()
{
    return clear_read_cache(default_cache_file());
}

} // namespace clipvane
