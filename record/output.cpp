/*
 * Writes trace text to files or streams and flushes after each write. A FileOutput comes from
 * create() or create_all(), owns its FILE and closes it at the latest in its destructor. Both
 * kinds of output keep their first error, and from then on write() returns false without trying
 * again.
 */
#include "output.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace kestrum::record {

namespace {

#ifndef O_BINARY
#define O_BINARY 0  // only Windows' C runtime tells text from binary files
#endif

// Creates `path` only if nothing of that name exists, in one step (no other program can
// slip a file in between).
std::FILE* create_new(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_BINARY, 0666);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        // close() may change errno, and create() still needs the value fdopen() left to build its
        // message.
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}

}  // namespace

std::unique_ptr<FileOutput> FileOutput::create(const std::string& path, std::string* error, Existing existing) {
    errno = 0;
    std::FILE* file = existing == Existing::Refuse ? create_new(path) : std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        if (existing == Existing::Refuse && errno == EEXIST) {
            *error = path + " exists already";
        } else {
            *error = "cannot create " + path + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    return std::unique_ptr<FileOutput>(new FileOutput(file, path));
}

// With Existing::Replace a first pass proves that each path can be opened for writing, and only
// then does the second pass empty them through create(). An empty `paths` gives an empty result
// too, with *error untouched.
std::vector<std::unique_ptr<FileOutput>> FileOutput::create_all(const std::vector<std::string>& paths,
                                                                Existing existing, std::string* error) {
    std::vector<std::unique_ptr<FileOutput>> files;
    std::vector<std::string> made;  // by this call: removed again when another fails
    const auto fail = [&] {
        // Destroying the outputs closes their files first, since Windows does not remove a file
        // that is still open this way.
        files.clear();
        for (const std::string& m : made) std::remove(m.c_str());
        return std::vector<std::unique_ptr<FileOutput>>();
    };
    if (existing == Existing::Replace) {
        // Each can be created, found without emptying any that exists.
        for (const std::string& path : paths) {
            std::FILE* before = std::fopen(path.c_str(), "rb");
            if (before != nullptr) std::fclose(before);
            std::FILE* file = std::fopen(path.c_str(), "ab");  // creates, never empties
            if (file == nullptr) {
                *error = "cannot create " + path + ": " + std::strerror(errno);
                return fail();
            }
            std::fclose(file);
            if (before == nullptr) made.push_back(path);
        }
    }
    for (const std::string& path : paths) {
        std::unique_ptr<FileOutput> file = create(path, error, existing);
        if (!file) return fail();
        // Noted only after create() succeeded, so a file that was there before is not removed. A
        // path listed twice fails at its second turn with "exists already", and the file made at
        // the first is removed.
        if (existing == Existing::Refuse) made.push_back(path);
        files.push_back(std::move(file));
    }
    return files;
}

FileOutput::~FileOutput() { close(); }

bool FileOutput::fail() {
    if (error_.empty()) error_ = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
}

bool FileOutput::write(const std::string& text) {
    if (!error_.empty() || file_ == nullptr) return false;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) return fail();
    // Hands the text from the C library's buffer to the system, so it survives the program ending
    // abruptly; it does not force it onto the disk.
    if (std::fflush(file_) != 0) return fail();
    return true;
}

bool FileOutput::close() {
    if (file_ == nullptr) return error_.empty();
    errno = 0;
    const bool closed = std::fclose(file_) == 0;
    // fclose() gives up the FILE even when it fails, so the pointer is cleared before the result
    // is looked at; the destructor's close() then finds nothing to close again.
    file_ = nullptr;
    if (!closed) return fail();
    return error_.empty();
}

bool StreamOutput::write(const std::string& text) {
    if (!error_.empty()) return false;
    stream_ << text;
    stream_.flush();
    if (!stream_) {
        error_ = "cannot write " + name_;
        return false;
    }
    return true;
}

}  // namespace kestrum::record
