#include "communication/messageContainer.h"

#include "recording/recordingDownload.h"
#include "rtp/interleavedMessage.h"

InterleavedMessageContainer InterleavedMessageContainer::clone(const InterleavedMessageContainer& source) {
    InterleavedMessageContainer copy;
    if (source.message)
        copy.message = std::make_shared<InterleavedMessage>(*source.message);
    copy.info = source.info;
    copy.outputChannel = source.outputChannel;
    if (source.info.recordingDownload)
        copy.info.recordingDownload = std::make_shared<Metadata::RecordingDownload>(*source.info.recordingDownload);
    return copy;
}
