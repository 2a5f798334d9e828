#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// The clip recordings that uploads are making, by storage and recording
// name. The media server describes a recording in a notification that may
// come after its upload answered (or failed): the description is written
// only while an upload still wants it, so a failed upload's clean-up is
// never followed by a late description, and a name is made by one upload at
// a time. The registry's lock is never held across a write to the card: a
// description is written beside it and recorded when done.
namespace ClipUploads {

// How long after its upload ended a recording's description is still taken.
constexpr std::chrono::minutes kDescriptionGrace{10};

// Claims every recording name of one upload, or none when one of them is
// claimed already; released when the claim ends. From the claim on, and for
// kDescriptionGrace after it ends, their descriptions are written, unless the
// upload is abandoned.
class Claim {
public:
    Claim(bool onSdCard, std::vector<std::string> recordings);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    bool held() const { return claimed; }
    // The upload failed: from now on no description of its recordings is
    // written, and `removeFiles` runs (under the registry's lock) once the
    // descriptions being written have landed, so that none lands after it;
    // one that takes longer than kWriteWait removes itself when it lands.
    void abandon(const std::function<void()>& removeFiles);

private:
    bool onSdCard;
    std::vector<std::string> recordings;
    bool claimed = false;
    bool abandoned = false;
};

// How long an abandoned upload waits for its descriptions being written.
constexpr std::chrono::seconds kWriteWait{10};

// Whether an upload wants the recording's description now.
bool wanted(bool onSdCard, const std::string& recording);

// Writes `description` to `path` when an upload wants the recording's
// description, without the registry's lock; false when none does (nothing
// written), when the write fails (logged), or when the upload was abandoned
// while it was written (the file removed).
bool writeDescription(bool onSdCard, const std::string& recording, const std::string& path,
                      const std::string& description);

} // namespace ClipUploads
