/*
 * Reads a tar archive from a file descriptor in one forward pass and writes the wanted members
 * into a folder. extract goes header by header: it checks the sum, takes the size and the name,
 * then reads past the data whether or not it keeps them, because the next header starts where the
 * padded data end. A long name from an extra header is carried over to the member after it. An
 * error ends the pass with a message, and files already written stay in the folder.
 */
#include "web/clipArchive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ClipArchive {

namespace {

constexpr size_t kBlock = 512;
// Extended names and pax records: far beyond any real one.
constexpr uint64_t kMaxMetaBytes = 64 * 1024;

class Reader {
public:
    explicit Reader(int fd) : fd(fd) {}

    // Exactly `size` bytes; false at the end of the file or on an error.
    bool read(char* into, size_t size) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::read(fd, into + done, size - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // 0 bytes (clean end), a whole block, or a partial block (-1).
    int readBlock(char* into) {
        size_t done = 0;
        while (done < kBlock) {
            const ssize_t n = ::read(fd, into + done, kBlock - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            // The end of the file is clean only on a block boundary; after some bytes it means a
            // cut archive.
            if (n == 0)
                return done == 0 ? 0 : -1;
            done += static_cast<size_t>(n);
        }
        return 1;
    }

private:
    int fd;
};

uint64_t padded(uint64_t size) {
    // Rounds up to whole blocks: 700 gives 1024, 512 stays 512 and 0 stays 0.
    return (size + kBlock - 1) / kBlock * kBlock;
}

// A numeric header field: octal text (blanks and NULs around it), or the
// base-256 form with the high bit of the first byte set. False when neither
// or when it does not fit 63 bits.
bool numberField(const char* field, size_t length, uint64_t& value) {
    value = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(field);
    if (length > 0 && (bytes[0] & 0x80)) {
        if (bytes[0] & 0x40)
            return false; // negative
        uint64_t result = bytes[0] & 0x3f;
        for (size_t i = 1; i < length; ++i) {
            if (result >> 55)
                return false;
            result = (result << 8) | bytes[i];
        }
        value = result;
        return true;
    }
    size_t i = 0;
    while (i < length && (field[i] == ' ' || field[i] == '\0'))
        ++i;
    if (i == length)
        return true; // empty: 0
    bool digits = false;
    for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
        // Below 2^60, a multiplication by 8 stays below 2^63. The text 644 gives 6, then 52, then
        // 420.
        if (value >> 60)
            return false;
        value = value * 8 + static_cast<uint64_t>(field[i] - '0');
        digits = true;
    }
    for (; i < length; ++i) {
        if (field[i] != ' ' && field[i] != '\0')
            return false;
    }
    return digits;
}

bool checksumMatches(const char* header) {
    uint64_t stored = 0;
    if (!numberField(header + 148, 8, stored))
        return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        // The sum is taken as if its own eight bytes were blanks, as they were when it was
        // written.
        const char byte = (i >= 148 && i < 156) ? ' ' : header[i];
        unsignedSum += static_cast<unsigned char>(byte);
        signedSum += static_cast<signed char>(byte);
    }
    // Both sums are accepted because some tar writers added the bytes as signed chars; they differ
    // only when a byte is above 127.
    return stored == unsignedSum || static_cast<int64_t>(stored) == signedSum;
}

std::string textField(const char* field, size_t length) {
    return std::string(field, strnlen(field, length));
}

// The "path" record of a pax extended header ("<length> <key>=<value>\n"
// records); "" when it has none. False when the records are malformed.
bool paxPath(const std::string& records, std::string& path) {
    size_t at = 0;
    while (at < records.size()) {
        size_t space = at;
        uint64_t length = 0;
        // At most ten digits are read, so the length cannot overflow.
        while (space < records.size() && records[space] >= '0' && records[space] <= '9' && space - at < 10)
            length = length * 10 + static_cast<uint64_t>(records[space++] - '0');
        // The length counts the whole record, its own digits and the newline included. For 16
        // path=a/b.txt and a newline it is 16, the part after the blank has 13 characters and the
        // path is a/b.txt.
        if (space == at || space >= records.size() || records[space] != ' ' || length <= space - at + 1 ||
            length > records.size() - at)
            return false;
        const std::string record = records.substr(space + 1, at + length - space - 1);
        if (record.empty() || record.back() != '\n')
            return false;
        const size_t equals = record.find('=');
        if (equals == std::string::npos)
            return false;
        if (record.compare(0, equals, "path") == 0)
            path = record.substr(equals + 1, record.size() - equals - 2);
        at += length;
    }
    return true;
}

std::string normalName(std::string name) {
    // Names are compared with the wanted ones as plain text, so ././a and a/ both have to become
    // a.
    while (name.compare(0, 2, "./") == 0)
        name.erase(0, 2);
    // Folders are written with a trailing "/".
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    return name;
}

bool isNoSpace(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

} // namespace

Result extract(int archiveFd, const std::string& folder, const std::set<std::string>& wanted, uint64_t maxBytes) {
    Result result;
    Reader reader(archiveFd);
    char header[kBlock];
    std::string longName; // from a GNU 'L' or pax header, for the next member
    uint64_t written = 0;
    std::string buffer(64 * 1024, '\0');
    for (bool first = true;; first = false) {
        const int got = reader.readBlock(header);
        if (got == 0 && !first)
            break; // ended without the two zero blocks: what came is kept
        if (got <= 0) {
            result.error = got == 0 ? "the archive is empty" : "the archive is truncated";
            return result;
        }
        bool zero = true;
        for (char byte : header)
            zero = zero && byte == 0;
        // One zero block is taken as the end; the second is not read.
        if (zero)
            break;
        if (!checksumMatches(header)) {
            result.error = first ? "the file is not a tar archive" : "the archive is damaged";
            return result;
        }
        uint64_t size = 0;
        if (!numberField(header + 124, 12, size)) {
            result.error = "the archive is damaged";
            return result;
        }
        const char type = header[156];
        if (type == 'L' || type == 'x') {
            // Checked before the buffer is made, so the size in a header cannot ask for a huge
            // allocation.
            if (size > kMaxMetaBytes) {
                result.error = "the archive is damaged";
                return result;
            }
            // Read with its padding, so that the next header lines up, then cut to the real size.
            std::string meta(static_cast<size_t>(padded(size)), '\0');
            if (!reader.read(meta.data(), meta.size())) {
                result.error = "the archive is truncated";
                return result;
            }
            meta.resize(static_cast<size_t>(size));
            if (type == 'L') {
                longName = meta.substr(0, strnlen(meta.data(), meta.size()));
            } else if (!paxPath(meta, longName)) {
                result.error = "the archive is damaged";
                return result;
            }
            continue;
        }

        std::string name = textField(header, 100);
        // Only the POSIX magic with its NUL has a prefix field; the old GNU form has a blank there
        // and uses those bytes otherwise.
        if (std::memcmp(header + 257, "ustar\0", 6) == 0) {
            const std::string prefix = textField(header + 345, 155);
            if (!prefix.empty())
                name = prefix + "/" + name;
        }
        if (!longName.empty())
            name = longName;
        // The long name holds for one member only, so it must not reach the next.
        longName.clear();
        name = normalName(name);

        // Type NUL is the old mark of a regular file, and 7, a contiguous file, is read as one.
        const bool regular = type == '0' || type == '\0' || type == '7';
        const bool take = wanted.count(name) > 0;
        if (take && !regular) {
            result.error = "archive member " + name + " is not a regular file";
            return result;
        }
        // Headers without data (links, devices, folders) declare none.
        const uint64_t dataSize = (regular || type == 'g' || type == 'K' || type == 'S') ? size : 0;
        int out = -1;
        if (take) {
            // written never exceeds maxBytes, so the subtraction cannot wrap. With 1000 allowed
            // and 700 written, a member of 301 bytes is refused before its file is opened.
            if (dataSize > maxBytes - written) {
                result.error = "archive member " + name + " is too large";
                return result;
            }
            const std::string path = folder + "/" + name;
            // An existing file is overwritten, but a symbolic link under that name makes the open
            // fail instead of being followed.
            out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (out < 0) {
                result.noSpace = isNoSpace(errno);
                result.error = "cannot write " + name + ": " + std::strerror(errno);
                return result;
            }
        }
        // left counts the padding, dataLeft only the content. For 700 bytes one read takes 1024,
        // of which 700 are written and 324 dropped.
        uint64_t left = padded(dataSize);
        uint64_t dataLeft = dataSize;
        while (left > 0) {
            const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
            if (!reader.read(buffer.data(), chunk)) {
                if (out >= 0)
                    ::close(out);
                result.error = "the archive is truncated";
                return result;
            }
            left -= chunk;
            const size_t useful = static_cast<size_t>(std::min<uint64_t>(dataLeft, chunk));
            dataLeft -= useful;
            for (size_t done = 0; out >= 0 && done < useful;) {
                const ssize_t n = ::write(out, buffer.data() + done, useful - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // A write that takes no bytes sets no errno, so it is reported as a full disk.
                    const int error = n < 0 ? errno : ENOSPC;
                    ::close(out);
                    result.noSpace = isNoSpace(error);
                    result.error = "cannot write " + name + ": " + std::strerror(error);
                    return result;
                }
                done += static_cast<size_t>(n);
            }
        }
        if (out >= 0) {
            // Some file systems report a failed write only on close, so the member counts as
            // extracted only after it.
            if (::close(out) != 0) {
                result.noSpace = isNoSpace(errno);
                result.error = "cannot write " + name + ": " + std::strerror(errno);
                return result;
            }
            written += dataSize;
            result.extracted.insert(name);
        }
    }
    result.ok = true;
    return result;
}

} // namespace ClipArchive
