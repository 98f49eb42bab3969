// Decoding a large deflate entry in one call, straight into its output
// file. libdeflate decodes a whole stream about twice as fast as zlib's
// inflate, which spends most of an extraction's time, but it takes its
// input and its output whole: the archive is mapped for the one and the
// output file for the other, so neither passes through the process's own
// memory; both live in the page cache, where they would be anyway.
#pragma once

#include <optional>

#include "archive_support/pipelines/memory_budget.h"
#include "archive_support/zip/zip_directory.h"
#include "common/failure.h"

namespace kevra {

/// Whether the content of `entry` is decoded whole: unencrypted deflate
/// data of a size where mapping the output costs less than it saves.
bool inflates_whole(const ZipDirectoryEntry& entry);

struct WholeEntryFailure {
    bool output = false;  ///< the output file could not take it (the system's words), not damaged data
    Failure failure;
};

/// Writes the content of `entry` (from the archive open at `archive`) into
/// the new, empty file open at `output`, with its size and CRC-32 checked.
/// The space is reserved first, since a write into a mapping that meets a
/// full disk is a fatal signal rather than an error; where it cannot be
/// reserved, or the size the entry claims is more than deflate data of its
/// length can hold, the entry is decoded piece by piece instead. On a
/// failure the output holds no trustworthy content.
std::optional<WholeEntryFailure> inflate_whole_entry(int archive, const ZipDirectoryEntry& entry, int output,
                                                     const MemoryBudget& budget);

}  // namespace kevra
