// MD5 (RFC 1321) and SHA-256 (FIPS 180-4), computed here without a
// cryptographic library, with lowercase hexadecimal texts of the digests.
// MD5 makes the web server's session identifiers; SHA-256 the stored digests
// of log-in credentials, session digests and the packed script files.
// Reentrant: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qvCODE {

// MD5 of the text's bytes (without the NUL) as 32 lowercase hex digits.
void qv_Md5Hex(const char* text, std::string& out);
// MD5 of the file's bytes as 32 lowercase hex digits; out stays unchanged when
// the file cannot be opened or read to its end.
void qv_Md5FileHex(const char* path, std::string& out);

// SHA-256 of length bytes of data into digest[32].
void qv_Sha256(const void* data, size_t length, uint8_t digest[32]);
// The same as 64 lowercase hex digits.
void qv_Sha256HexN(const void* data, size_t length, std::string& out);
// Of the text's bytes (without the NUL).
void qv_Sha256Hex(const char* text, std::string& out);
// Of the string's bytes, zero bytes included.
void qv_Sha256HexStr(const std::string& text, std::string& out);

}  // namespace qvCODE
