#pragma once

#include <chrono>
#include <cstdint>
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
// claimed already; released when the claim ends. From the claim on their
// descriptions are written; for kDescriptionGrace after it ends too when
// the upload went through (kept), never when it did not: a claim that ends
// otherwise frees its names at once.
class Claim {
public:
    Claim(bool onSdCard, std::vector<std::string> recordings);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    bool held() const { return claimed; }
    // The upload went through: descriptions that come after the claim ends
    // are still written, for kDescriptionGrace.
    void keep() { kept = true; }
    // The upload failed: from now on no description of its recordings is
    // written, and `removeFiles` runs (under the registry's lock) once the
    // descriptions being written have landed, so that none lands after it.
    // One that takes longer than kWriteWait never lands: a new upload may
    // claim the names meanwhile.
    void abandon(const std::function<void()>& removeFiles);

private:
    bool onSdCard;
    std::vector<std::string> recordings;
    // Told apart from a later claim of the same names.
    uint64_t number = 0;
    bool claimed = false;
    bool kept = false;
};

// How long an abandoned upload waits for its descriptions being written.
constexpr std::chrono::seconds kWriteWait{10};

// Whether an upload wants the recording's description now.
bool wanted(bool onSdCard, const std::string& recording);

// Writes `description` to `path` when an upload wants the recording's
// description: flushed beside it without the registry's lock, and put in
// place only while the same claim still wants it. False when none does
// (nothing written), when the write fails (logged), or when the claim was
// abandoned, or the names claimed again, while it was written (nothing
// lands).
bool writeDescription(bool onSdCard, const std::string& recording, const std::string& path,
                      const std::string& description);

} // namespace ClipUploads
