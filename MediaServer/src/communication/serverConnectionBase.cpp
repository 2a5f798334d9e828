/*
 * Joins a packet's replacement head and the rest of its bytes into one binary message and delivers
 * it through receiveMessage.
 */
#include "communication/serverConnectionBase.h"

#include "communication/messageContainer.h"
#include "rtp/interleavedMessage.h"

void ServerConnectionBase::writePacket(const uint8_t* head, size_t headLength,
                                       const InterleavedMessageContainer& packet, size_t bodyOffset) {
    MessageContainer out;
    out.info = packet.info;
    out.info.binary = true;
    out.info.last = false;
    const InterleavedMessage* message = packet.message.get();
    const size_t size = message ? message->GetSize() : 0;
    out.data.reserve(headLength + (size > bodyOffset ? size - bodyOffset : 0));
    out.data.append(reinterpret_cast<const char*>(head), headLength);
    // With 100 bytes, offset 12 and a 16-byte head, 16 + 88 go out. An offset at or past the end
    // sends the head alone, and the test keeps the unsigned subtraction from wrapping.
    if (size > bodyOffset)
        out.data.append(reinterpret_cast<const char*>(message->GetData()) + bodyOffset, size - bodyOffset);
    receiveMessage(out, nullptr);
}
