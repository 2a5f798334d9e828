/*
 * Handles what named streams have in common: it logs their errors and warnings with the stream's
 * name and description, and stores newly attached client connections in the clients map. Both
 * derived connections call this onEvent first and then act on the same event, so the map is
 * already current when they read it.
 */
#include "communication/connection.h"

#include "rtsp/sdp.h"
#include "utils/logger.h"

Connection::Connection(int type, const std::string& name, const std::string& /*tag*/)
    : type(type), name(name), sessionInfo(std::make_shared<RtspSessionInfo>()) {}

Connection::~Connection() = default;

void Connection::onEvent(const Id& source, const unsigned& eventType, const std::string& message,
                         const std::shared_ptr<EventMetadata>& metadata) {
    switch (eventType) {
    case Error:
        log(static_cast<int>(LogLevel::Error), message, metadata);
        break;
    case Warning:
        log(static_cast<int>(LogLevel::Warning), message, metadata);
        break;
    case ClientAttached: {
        auto attached = std::dynamic_pointer_cast<EventMetadataCommunicator>(metadata);
        if (!attached || !attached->communicator)
            break;
        int32_t kind = attached->communicator->getId().type;
        // Keyed by the sender's id, so a later event from that client finds its entry; attaching
        // again under the same id replaces the pointer.
        if (kind == CommunicatorTypeRtspServerConnection || kind == CommunicatorTypeRtpServerConnection)
            clients[source] = attached->communicator;
        break;
    }
    default:
        break;
    }
}

void Connection::log(int level, const std::string& message, const std::shared_ptr<EventMetadata>& metadata) {
    if (message.empty())
        return;
    std::string text = message + ", streamName: " + name;
    std::string description = getDescription();
    if (!description.empty())
        text += ", " + description;

    if (level == static_cast<int>(LogLevel::Error) || level == static_cast<int>(LogLevel::Warning)) {
        auto error = std::dynamic_pointer_cast<MetadataError>(metadata);
        if (error && error->error) {
            text += ": ";
            text += error->error->what();
            std::string file = error->error->fileName();
            // The entry carries the file and line stored in the error, not those of this function.
            if (ServerLogger::getLevel() >= level)
                ServerLogger::log(text, level, file.c_str(), error->error->line);
            return;
        }
        MS_LOG(level, text);
        return;
    }
    // Levels other than Error and Warning end here as debug entries, and their metadata is not
    // used.
    LOG_DEBUG(text);
}
