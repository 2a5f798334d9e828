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
// a time.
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
    // written, and `removeFiles` runs (under the registry's lock) so that no
    // description can land after it.
    void abandon(const std::function<void()>& removeFiles);

private:
    bool onSdCard;
    std::vector<std::string> recordings;
    bool claimed = false;
    bool abandoned = false;
};

// Writes `description` to `path` when an upload wants the recording's
// description; false (nothing written) otherwise.
bool writeDescription(bool onSdCard, const std::string& recording, const std::string& path,
                      const std::string& description);

} // namespace ClipUploads
