// The key exchange of a WebSocket opening handshake (RFC 6455, section 4): the client's
// Sec-WebSocket-Key must be 16 random bytes in base64, and the server proves that it read the
// handshake by answering the key's SHA-1 digest (with the protocol's fixed suffix) in base64.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravik::tool {

// True when key is the base64 text of exactly 16 bytes (24 characters, "==" padding).
bool websocket_key_ok(std::string_view key);

// The Sec-WebSocket-Accept value for a key.
std::string websocket_accept(std::string_view key);

// SHA-1 (FIPS 180-4) of bytes; here only for the handshake, never for anything secret.
std::array<uint8_t, 20> sha1(std::string_view bytes);

// Standard base64 with padding.
std::string base64(const uint8_t *bytes, size_t n);

}  // namespace ravik::tool
