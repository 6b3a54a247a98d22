// Little-endian (and the few big-endian) field access on byte buffers.
// Wire and file layouts are always read and written through these, never by
// casting structs over buffers.
#pragma once
#include <cstdint>
#include <cstring>

namespace plat {

// Building the value from single bytes makes it independent of the host's byte order and of p's
// alignment: bytes 34 12 give 0x1234.
inline std::uint16_t GetU16(const void *p) { const auto *b = static_cast<const std::uint8_t *>(p); return std::uint16_t(b[0] | (b[1] << 8)); }
// Each byte is widened to 32 unsigned bits first; left as int, a top byte of 0x80 or more would be
// shifted into the sign bit.
inline std::uint32_t GetU32(const void *p) { const auto *b = static_cast<const std::uint8_t *>(p); return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) | (std::uint32_t(b[3]) << 24); }
inline std::uint64_t GetU64(const void *p) { const auto *b = static_cast<const std::uint8_t *>(p); return std::uint64_t(GetU32(b)) | (std::uint64_t(GetU32(b + 4)) << 32); }
// The signed forms reuse the unsigned bits as two's complement, so FF FF reads as 65535 and
// becomes -1.
inline std::int16_t GetI16(const void *p) { return std::int16_t(GetU16(p)); }
inline std::int32_t GetI32(const void *p) { return std::int32_t(GetU32(p)); }
// The bits are copied with memcpy, because reading a double through an integer pointer would break
// the aliasing rules.
inline double GetF64(const void *p) { std::uint64_t v = GetU64(p); double d; std::memcpy(&d, &v, 8); return d; }

inline void PutU16(void *p, std::uint16_t v) { auto *b = static_cast<std::uint8_t *>(p); b[0] = std::uint8_t(v); b[1] = std::uint8_t(v >> 8); }
inline void PutU32(void *p, std::uint32_t v) { auto *b = static_cast<std::uint8_t *>(p); b[0] = std::uint8_t(v); b[1] = std::uint8_t(v >> 8); b[2] = std::uint8_t(v >> 16); b[3] = std::uint8_t(v >> 24); }
// The low half goes first, which keeps all eight bytes little-endian and mirrors GetU64.
inline void PutU64(void *p, std::uint64_t v) { auto *b = static_cast<std::uint8_t *>(p); PutU32(b, std::uint32_t(v)); PutU32(b + 4, std::uint32_t(v >> 32)); }
inline void PutI16(void *p, std::int16_t v) { PutU16(p, std::uint16_t(v)); }
inline void PutI32(void *p, std::int32_t v) { PutU32(p, std::uint32_t(v)); }
inline void PutF64(void *p, double d) { std::uint64_t v; std::memcpy(&v, &d, 8); PutU64(p, v); }

// Big-endian counterpart: the first byte is the high one, so 12 34 gives 0x1234.
inline std::uint16_t GetU16BE(const void *p) { const auto *b = static_cast<const std::uint8_t *>(p); return std::uint16_t((b[0] << 8) | b[1]); }
inline std::uint32_t GetU32BE(const void *p) { const auto *b = static_cast<const std::uint8_t *>(p); return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]); }
inline void PutU16BE(void *p, std::uint16_t v) { auto *b = static_cast<std::uint8_t *>(p); b[0] = std::uint8_t(v >> 8); b[1] = std::uint8_t(v); }
inline void PutU32BE(void *p, std::uint32_t v) { auto *b = static_cast<std::uint8_t *>(p); b[0] = std::uint8_t(v >> 24); b[1] = std::uint8_t(v >> 16); b[2] = std::uint8_t(v >> 8); b[3] = std::uint8_t(v); }

} // namespace plat
