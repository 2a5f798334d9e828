// The clip archive reader on any bytes: what it writes stays within the
// wanted names and the byte bound.
#include "web/clipArchive.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One folder for the whole run, removed at its end.
    struct Folder {
        Folder() {
            // mkdtemp writes the final name over the X characters, so this must be a writable
            // array.
            char name[] = "/tmp/kestrova_cliparchive_fuzz_XXXXXX";
            if (!::mkdtemp(name))
                std::abort();
            path = name;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::string path;
    };
    static const Folder run;
    const std::string& folder = run.path;
    const int fd = ::memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    // write may take fewer bytes than asked, so the loop continues from where it stopped.
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    const uint64_t maxBytes = 4096;
    const ClipArchive::Result result = ClipArchive::extract(fd, folder, {"clip.mp4", "preview.jpg"}, maxBytes);
    ::close(fd);
    uint64_t total = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name != "clip.mp4" && name != "preview.jpg")
            std::abort();
        // is_regular_file follows links, so a link to a regular file would pass without the
        // separate is_symlink test.
        if (!entry.is_regular_file() || entry.is_symlink())
            std::abort();
        total += entry.file_size();
        // The folder is shared by the whole run; emptying it keeps one input's files out of the
        // next one's checks.
        std::filesystem::remove(entry.path());
    }
    // A successful extraction is also bounded by the archive itself: 100 input bytes may leave at
    // most 100, well under 4096.
    if (total > maxBytes || (result.ok && total > size))
        std::abort();
    return 0;
}
