#include "aliases/aliasFactory.h"
#include "communication/messageContainer.h"
#include "decoders/opusDecoder.h"
#include "decoders/rawDecoder.h"
#include "switcher/audioPushServerConnection.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "utils/runtimeError.h"
#include "serverContext.h"

#include <event2/event.h>
#include <rapidjson/document.h>

#include <cstdlib>
#include <memory>
#include <string>

// A WebSocket client's messages (one per line; a line that starts with 0x01
// is binary) into one audio push connection, without sockets. The server
// knows an audio push alias "audio" of a switcher that does not exist and a
// live alias "abc". Every object is also read as an "AUDIO_FORMAT": a format
// that is accepted must be one the decoders open.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        ServerLogger::setLevel(0);
        ServerContext::instance().eventBase = event_base_new();
        ServerContext::instance().aliasFactory = std::make_shared<AliasFactory>();
        return true;
    }();
    (void)ready;

    ServerContext& context = ServerContext::instance();
    context.aliasFactory->addSwitcherPushAudioAlias("audio", 30, true, "output0");
    context.aliasFactory->addLiveAlias("abc", 30, true, "cam", false, true);

    auto connection = std::make_shared<AudioPushServerConnection>("10.0.0.7");
    insertServerConnection(connection);

    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string text = input.substr(start, end - start);
        start = end + 1;

        MessageContainer message;
        message.info.binary = !text.empty() && text[0] == '\x01';
        message.data = message.info.binary ? text.substr(1) : text;
        const bool wasClosed = connection->isClosed();
        connection->receiveDefaultLinkMessage(message, nullptr);

        rapidjson::Document document;
        document.Parse(message.data.c_str(), message.data.size());
        if (!wasClosed && (document.HasParseError() || !document.IsObject()) && !connection->isClosed())
            abort();
        if (document.HasParseError() || !document.IsObject())
            continue;
        auto info = AudioPushServerConnection::parseAudioFormat(document);
        if (!info)
            continue;
        try {
            if (info->container == 0 && info->codec == 0)
                RawDecoder decoder(info->channelCount, info->sampleRate, info->bitsPerChannel);
            else if (info->container == 1 && info->codec == 1)
                OpusDecoder decoder(info->channelCount, info->sampleRate);
        } catch (const RuntimeError&) {
            abort();
        }
    }

    connection.reset();
    context.clear();
    clearServerConnections();
    return 0;
}
