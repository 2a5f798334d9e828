#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class InterleavedMessage;
namespace Metadata {
struct RecordingDownload;
}

// Header common to both message containers. Copies share the handled flag
// and the recording-download record; only default construction makes a new
// handled flag.
struct MessageInfo {
    bool last = false;
    bool binary = false;
    uint64_t time = 0;
    std::shared_ptr<bool> handled = std::make_shared<bool>(false);
    std::shared_ptr<Metadata::RecordingDownload> recordingDownload;
};

// A chunk of bytes passed with sendMessage and sendToDefaultLink.
class MessageContainer {
public:
    MessageContainer() = default;
    explicit MessageContainer(std::string data) : data(std::move(data)) {}

    std::string data;
    MessageInfo info;
};

// A media message passed with sendInterleavedMessage. Copies share the
// message; clone() makes one a receiver may rewrite, with this consumer's
// timestamp written into its bytes.
class InterleavedMessageContainer {
public:
    InterleavedMessageContainer() { info.binary = true; }
    InterleavedMessageContainer(std::shared_ptr<InterleavedMessage> message, MessageInfo info)
        : message(std::move(message)), info(std::move(info)) {}

    static InterleavedMessageContainer clone(const InterleavedMessageContainer& source);

    const std::shared_ptr<InterleavedMessage>& getMessage() const { return message; }

    std::shared_ptr<InterleavedMessage> message;
    MessageInfo info;
    // The interleaved channel the frame goes out on, in place of the one in
    // its bytes (-1: its own). One player's channels are set here, so the
    // message itself is shared with every other consumer unchanged.
    int outputChannel = -1;
    // The RTP timestamp the frame goes out with, in place of the one in its
    // bytes (-1: its own): a replay of the buffered group of pictures is
    // re-timed for each joining consumer without copying it.
    int64_t outputTimestamp = -1;
    // The message owns its bytes and nobody changes them any more: a
    // receiver may keep it without a copy.
    bool immutable = false;

    // Bytes of the frame's start that carry the channel and the timestamp.
    static constexpr size_t kOutputHeadSize = 12;

    // The RTP timestamp of the frame as this consumer sends it.
    uint32_t getTimestamp() const;
    // The frame's first bytes with this consumer's channel and timestamp;
    // returns how many of its leading bytes head replaces (0: the frame
    // goes out as its bytes are).
    size_t outputHead(uint8_t (&head)[kOutputHeadSize]) const;
    // Kept by a receiver past the synchronous delivery: the same container
    // when its message may be kept as it is, else a clone.
    static std::shared_ptr<InterleavedMessageContainer> keep(const InterleavedMessageContainer& source);
};
