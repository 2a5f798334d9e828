#pragma once

#include "avProcessing/audioProcessing.h"
#include "communication/communicatorBase.h"
#include "communication/messageContainer.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class SwitcherOutputRewriter;
class SwitcherSourceSelection;
class SwitcherOwner;
struct SwitcherStreamInfo;

// What the switcher does with each media message of its sources: the output
// starts at the first video's key frame; a pending video is held back from
// its key frame until the outgoing video has finished its frame, then cut
// over; audio of the master and the secondary source goes to the audio
// processing, which also takes the audio pushed from a browser. Messages of
// any other source go nowhere. Loop thread only.
class SwitcherIntake {
public:
    struct BufferedMessage {
        std::string sourceName;
        InterleavedMessageContainer message;
    };

    // owner: sends into the output, makes the audio processing and is told
    // of each cut-over.
    SwitcherIntake(SwitcherSourceSelection& selection, SwitcherOutputRewriter& output, SwitcherOwner& owner);

    // One message of the source sourceName, after the playlist has seen it.
    void onMessage(const InterleavedMessageContainer& message, const std::string& sourceName);
    // What was held back for the pending video is void.
    void clearPendingVideoBuffer() { pendingVideoBuffer.clear(); }
    const std::vector<BufferedMessage>& getPendingVideoBuffer() const { return pendingVideoBuffer; }

    void setAudioLevels(float secondaryLevel, float masterLevel);
    float getMasterAudioLevel() const { return masterAudioLevel; }
    float getSecondaryAudioLevel() const { return secondaryAudioLevel; }
    const std::shared_ptr<AudioProcessing>& getAudioProcessing() const { return audioProcessing; }

    // A format announced before the audio processing exists is kept and
    // applied when it starts.
    void setPushAudioInfo(std::shared_ptr<AudioProcessing::AudioPushInfo> info);
    // Throws RuntimeError from the audio processing.
    void addPushAudioData(const MessageContainer& data, float masterLevel, float pushLevel);
    // A new push connection replaces the one before and its audio.
    void attachPushConnection(const Id& id, std::shared_ptr<CommunicatorBase> connection);
    // Only the attached connection's close removes the pushed audio.
    void closePushConnection(const Id& id, const std::string& reason);

private:
    void initAudioProcessing();
    void processVideoMessage(const InterleavedMessageContainer& message, const std::string& sourceName);
    void processAudioMessage(const InterleavedMessageContainer& message, const std::string& sourceName);

    SwitcherSourceSelection& selection;
    SwitcherOutputRewriter& output;
    SwitcherOwner& owner;
    float secondaryAudioLevel = 1.0f;
    float masterAudioLevel = 1.0f;
    std::shared_ptr<AudioProcessing> audioProcessing;
    std::shared_ptr<AudioProcessing::AudioPushInfo> pendingPushInfo;
    std::vector<BufferedMessage> pendingVideoBuffer;
    // The pending audio that has sent a message.
    std::weak_ptr<SwitcherStreamInfo> heardPendingAudio;
    std::map<Id, std::shared_ptr<CommunicatorBase>> pushConnections;
};
