#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Incremental SHA-1 (FIPS 180-1). Used for the WebSocket opening handshake
// only, where the digest is a fixed transform rather than a security check.
class Sha1 {
public:
    Sha1();
    explicit Sha1(const std::string& text);

    void update(const void* data, size_t length);
    void update(const std::string& text) { update(text.data(), text.size()); }

    // Pads and stores the digest; later updates and finalize calls do nothing.
    void finalize();

    // The 20 raw digest bytes (finalizes first when needed).
    std::string digest();
    // 40 lower-case hex digits (finalizes first when needed).
    std::string hexdigest();

    static constexpr size_t digestSize = 20;

private:
    void processBlock(const uint8_t* block);

    uint32_t state[5];
    uint8_t block[64];
    size_t blockUsed = 0;
    uint64_t bitCount = 0;
    bool finalized = false;
    uint8_t result[digestSize] = {};
};

// Sec-WebSocket-Accept value of the opening handshake: base64 of the SHA-1 of
// key + the fixed GUID of the protocol; always 28 characters.
std::string makeWebSocketAccept(const std::string& key);
