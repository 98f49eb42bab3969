// The compressors a byte stream can pass through on its way to or from an
// archive file: tar.gzip and tar.zst are a tar stream through one of these.
#pragma once

namespace kevra {

enum class StreamCompression { None, Gzip, Zstd };

}  // namespace kevra
