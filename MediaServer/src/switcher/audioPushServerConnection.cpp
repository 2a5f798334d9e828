/*
 * Takes a client from its first message to pushing audio into a switcher. While unattached,
 * messages are read as JSON until an alias name links the connection to a switcher; from then on
 * binary messages are audio and the others are control messages that set the format and levels
 * used for that audio. A message restarts the inactivity timer, and time-out, bad input and the
 * switcher's Closed event all end in close(), which acts once. The switcher is held weakly, so a
 * pushing client does not keep it alive.
 */
#include "switcher/audioPushServerConnection.h"

#include "aliases/alias.h"
#include "aliases/aliasFactory.h"
#include "communication/aliasNameMessage.h"
#include "communication/messageContainer.h"
#include "switcher/connectionSwitcher.h"
#include "tcp/serverConnections.h"
#include "utils/logger.h"
#include "serverContext.h"
#include "utils/stringUtils.h"
#include "utils/timer.h"

#include <cmath>
#include <exception>

namespace {

// Leaves value untouched on failure, so a caller's default survives. A number written as 1.0 or
// beyond the int range is refused as well.
bool readInt(const rapidjson::Value& object, const char* key, int& value) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsInt())
        return false;
    value = it->value.GetInt();
    return true;
}

bool readString(const rapidjson::Value& object, const char* key, std::string& value) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString())
        return false;
    value.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// What the decoders behind the audio processing take: Opus at its own rates,
// raw PCM of 16, 32 or 64-bit samples at 8 to 48 kHz; one or two channels.
bool acceptedByAudioChain(const AudioProcessing::AudioPushInfo& info) {
    if (info.channelCount != 1 && info.channelCount != 2)
        return false;
    // Container 1 with codec 1 is the WEBM and OPUS pair set by parseAudioFormat. A rate of 44100
    // is refused here, yet passes for raw PCM with 16-bit samples.
    if (info.container == 1 && info.codec == 1)
        return info.sampleRate == 8000 || info.sampleRate == 12000 || info.sampleRate == 16000 ||
               info.sampleRate == 24000 || info.sampleRate == 48000;
    if (info.sampleRate < 8000 || info.sampleRate > 48000)
        return false;
    if (info.container == 0 && info.codec == 0)
        return info.bitsPerChannel == 16 || info.bitsPerChannel == 32 || info.bitsPerChannel == 64;
    // Other combinations are refused by the audio processing with the first
    // audio, which closes the connection with its reason.
    return true;
}

} // namespace

// Read whenever a timer is made, so a changed value takes effect with the next message.
timeval AudioPushServerConnection::inactivityTimeout = {10, 0};

AudioPushServerConnection::AudioPushServerConnection(const std::string& name)
    : CarriedServerConnection(CommunicatorTypeAudioPushServerConnection, name) {}

AudioPushServerConnection::~AudioPushServerConnection() = default;

std::string AudioPushServerConnection::prefix() const {
    return "AudioPushServerConnection(" + name + ")";
}

std::shared_ptr<AudioProcessing::AudioPushInfo>
AudioPushServerConnection::parseAudioFormat(const rapidjson::Value& object) {
    if (!object.IsObject())
        return nullptr;
    std::string container;
    std::string codec;
    auto info = std::make_shared<AudioProcessing::AudioPushInfo>();
    if (!readString(object, "audio_container", container) || !readString(object, "audio_codec", codec) ||
        !readInt(object, "channel_count", info->channelCount) || !readInt(object, "sample_rate", info->sampleRate))
        return nullptr;
    // Names other than WEBM and OPUS are not refused but become 0. With both unknown, the format
    // is judged as raw PCM; WEBM with another codec gives 1 and 0, which passes here if channels
    // and rate fit.
    info->container = container == "WEBM" ? 1 : 0;
    info->codec = codec == "OPUS" ? 1 : 0;
    // The result is ignored because this member is optional. It matters only for raw PCM, where a
    // missing value leaves the struct's initial one to be judged.
    readInt(object, "bits_per_channel", info->bitsPerChannel);
    if (!acceptedByAudioChain(*info))
        return nullptr;
    return info;
}

void AudioPushServerConnection::onDefaultLinkMessage(const MessageContainer& message,
                                                     const std::shared_ptr<UserData>&) {
    if (closed)
        return;
    auto self = shared_from_this();
    // The timer belongs to this connection, so its callback data must hold the connection weakly;
    // a strong pointer would form a cycle and keep both alive. Replacing the timer restarts the
    // full wait, even for a message that is then rejected.
    std::weak_ptr<CommunicatorBase> weak = self;
    inactivityTimer = std::make_unique<Timer>(
        inactivityTimeout,
        [](const std::shared_ptr<UserData>& data) {
            auto holder = std::dynamic_pointer_cast<UserDataCommunicatorWeak>(data);
            auto connection =
                holder ? std::dynamic_pointer_cast<AudioPushServerConnection>(holder->communicator.lock()) : nullptr;
            if (connection)
                connection->onTimeout();
        },
        std::make_shared<UserDataCommunicatorWeak>(weak));

    // Binary data sent before the alias is accepted falls through to the JSON parser, and closes
    // the connection unless it parses as an object.
    if (state == StatePushing && message.info.binary) {
        handleAudio(message);
        return;
    }
    rapidjson::Document document;
    document.Parse(message.data.c_str(), message.data.size());
    if (document.HasParseError() || !document.IsObject()) {
        LOG_WARNING(prefix() + " - bad request: invalid JSON: " + toLogText(message.data, maxLoggedPeerInput));
        close(prefix() + " - close connection");
        return;
    }
    // A missing or non-string type stays empty and is reported as an unknown message type.
    std::string type;
    readString(document, "type", type);
    if (state == StateUnattached) {
        // A wrong type is only logged, so the client may still send its alias name; an alias that
        // cannot be used closes the connection.
        if (type != "ALIAS_NAME") {
            LOG_WARNING(prefix() + " - bad request: unknown message type: " + toLogText(type, maxLoggedPeerInput));
            return;
        }
        const std::string aliasName = readAliasNameMessage(type, document, prefix());
        if (aliasName.empty() || !connectToSwitcher(aliasName))
            close(prefix() + " - close connection");
        return;
    }
    handleControl(type, document);
}

// Bad control messages are logged and the connection stays open, unlike invalid JSON or audio
// without a format.
void AudioPushServerConnection::handleControl(const std::string& type, const rapidjson::Value& object) {
    if (type == "AUDIO_FORMAT") {
        // The old format is overwritten even when the new one is invalid. After a good
        // AUDIO_FORMAT and then a bad one, pushInfo is null and the next audio message closes the
        // connection.
        pushInfo = parseAudioFormat(object);
        if (!pushInfo) {
            LOG_WARNING(prefix() + " - bad request: missing or invalid attribute for AUDIO_FORMAT message");
            return;
        }
        if (auto switcher = std::dynamic_pointer_cast<ConnectionSwitcher>(source.lock()))
            switcher->setPushAudioInfo(pushInfo);
        return;
    }
    if (type == "AUDIO_LEVEL") {
        auto master = object.FindMember("master_audio");
        auto push = object.FindMember("push_audio");
        // A level beyond float range would turn the whole mix into infinities.
        if (master == object.MemberEnd() || push == object.MemberEnd() || !master->value.IsNumber() ||
            !push->value.IsNumber() || !std::isfinite(static_cast<float>(master->value.GetDouble())) ||
            !std::isfinite(static_cast<float>(push->value.GetDouble()))) {
            LOG_WARNING(prefix() + " - bad request: missing or invalid attribute for AUDIO_LEVEL message");
            return;
        }
        // Both values are checked before either is stored, so a bad message leaves the earlier
        // pair intact. The levels travel with the audio, so new ones apply from the next binary
        // message.
        masterLevel = static_cast<float>(master->value.GetDouble());
        pushLevel = static_cast<float>(push->value.GetDouble());
        return;
    }
    LOG_WARNING(prefix() + " - bad request: unknown message type: " + toLogText(type, maxLoggedPeerInput));
}

void AudioPushServerConnection::handleAudio(const MessageContainer& message) {
    if (!pushInfo) {
        LOG_WARNING(prefix() + " - valid AUDIO_FORMAT message is required before first audio data");
        close(prefix() + " - close connection");
        return;
    }
    // If the switcher has gone, the audio is dropped without closing the connection here.
    auto switcher = std::dynamic_pointer_cast<ConnectionSwitcher>(source.lock());
    if (!switcher)
        return;
    // The switcher can refuse the audio by throwing. Catching it here ends just this connection,
    // with the exception's text as the close reason.
    try {
        switcher->addPushAudioData(message, masterLevel, pushLevel);
    } catch (const std::exception& error) {
        LOG_WARNING(prefix() + " - " + error.what());
        close(error.what());
    }
}

bool AudioPushServerConnection::connectToSwitcher(const std::string& aliasName) {
    ServerContext& context = ServerContext::instance();
    // Without an alias factory, the result is the same as for an unknown alias.
    alias = context.aliasFactory ? context.aliasFactory->getAlias(aliasName) : nullptr;
    if (!alias) {
        LOG_WARNING(prefix() + " - bad request: alias not found, alias: " + toLogText(aliasName, maxLoggedPeerInput));
        return false;
    }
    if (alias->type != AliasTypeSwitcherAudioPush) {
        LOG_WARNING(prefix() + " - unsupported connection type");
        return false;
    }
    auto it = context.switchers.find(alias->streamName);
    if (it == context.switchers.end() || !it->second) {
        LOG_WARNING(prefix() + " - bad request: stream not found");
        return false;
    }
    std::shared_ptr<ConnectionSwitcher> switcher = it->second;
    source = switcher;
    state = StatePushing;
    auto self = shared_from_this();
    // Order matters: the switcher has to be a listener before ClientAttached is sent, since that
    // event hands it this connection for its audio intake. The local self keeps the object alive
    // while eraseServerConnection runs.
    addListener(switcher);
    notifyListeners(ClientAttached, "", std::make_shared<EventMetadataCommunicator>(self));
    eraseServerConnection(getId());
    return true;
}

void AudioPushServerConnection::onTimeout() {
    if (closed)
        return;
    auto keep = shared_from_this();
    LOG_WARNING(prefix() + " - connection timeout");
    close(prefix() + " - close connection");
}

// Closed from a source is taken as this connection's own end, with the same reason; other events
// are passed on to its listeners.
void AudioPushServerConnection::onEvent(const Id&, const unsigned& type, const std::string& message,
                                        const std::shared_ptr<EventMetadata>& metadata) {
    auto keep = weak_from_this().lock();
    if (closed)
        return;
    if (type == Closed) {
        close(message);
        return;
    }
    notifyListeners(type, message, metadata);
}

void AudioPushServerConnection::close(const std::string& reason) {
    if (closed)
        return;
    // Set before anything is released or announced, so an event or a second close() arriving
    // during leave() returns at once.
    closed = true;
    // Holds the object until the function ends, as leave() may let go of the last other reference.
    // Unlike shared_from_this(), this gives null instead of throwing when no shared pointer owns
    // the object.
    auto keep = weak_from_this().lock();
    inactivityTimer.reset();
    // The first argument is true only after connectToSwitcher has succeeded, so a client that
    // never attached is told apart from one that was pushing.
    leave(state != StateUnattached, Closed, reason);
}
