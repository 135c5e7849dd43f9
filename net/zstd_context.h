#pragma once
// Owners of Zstandard's compression and decompression contexts: the context
// is freed when its owner goes. An owner of a context that could not be
// made holds null.

#include <memory>

#include <zstd.h>

namespace net {

struct ZstdContextFree {
    void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
    void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

using CompressContext = std::unique_ptr<ZSTD_CCtx, ZstdContextFree>;
using DecompressContext = std::unique_ptr<ZSTD_DCtx, ZstdContextFree>;

inline CompressContext new_compress_context()
{
    return CompressContext(ZSTD_createCCtx());
}

inline DecompressContext new_decompress_context()
{
    return DecompressContext(ZSTD_createDCtx());
}

}  // namespace net
