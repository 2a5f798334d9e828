#pragma once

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
// message; clone() makes one a receiver may rewrite.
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
};
