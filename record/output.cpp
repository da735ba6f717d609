#include "output.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum::record {

namespace {

#ifndef O_BINARY
#define O_BINARY 0  // only Windows' C runtime tells text from binary files
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0  // no FIFOs on Windows
#endif

// Opens `path` for writing: created, and with `exclusive` only if nothing of that name
// exists, in one step (no other program can slip a file in between); else emptied. The
// open does not wait: a FIFO that no program reads fails at once (ENXIO) instead of
// hanging the program until one does; once open, writes wait as for any file.
std::FILE* open_for_writing(const std::string& path, bool exclusive) {
    const int flags = O_WRONLY | O_CREAT | O_BINARY | O_NONBLOCK | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return nullptr;
#if defined(F_GETFL)
    const int now = ::fcntl(fd, F_GETFL);
    if (now == -1 || ::fcntl(fd, F_SETFL, now & ~O_NONBLOCK) == -1) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return nullptr;
    }
#endif
    std::FILE* file = ::fdopen(fd, "wb");
    if (file == nullptr) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return file;
}

// Whether two open files are one (two spellings of a path, a link): the same device and
// inode. A system that gives no inode numbers (Windows' C runtime says 0) tells nothing.
bool same_file(std::FILE* a, std::FILE* b) {
    struct stat sa {};
    struct stat sb {};
    if (::fstat(::fileno(a), &sa) != 0 || ::fstat(::fileno(b), &sb) != 0) return false;
    return sa.st_ino != 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::unique_ptr<FileOutput> FileOutput::create(const std::string& path, std::string* error, Existing existing) {
    errno = 0;
    std::FILE* file = open_for_writing(path, existing == Existing::Refuse);
    if (file == nullptr) {
        if (existing == Existing::Refuse && errno == EEXIST) {
            *error = path + " exists already";
        } else if (errno == ENXIO) {
            *error = "cannot create " + path + ": it is a FIFO (named pipe) that no program reads";
        } else {
            *error = "cannot create " + path + ": " + std::strerror(errno);
        }
        return nullptr;
    }
    return std::unique_ptr<FileOutput>(new FileOutput(file, path));
}

std::vector<std::unique_ptr<FileOutput>> FileOutput::create_all(const std::vector<std::string>& paths,
                                                                Existing existing, std::string* error) {
    std::vector<std::unique_ptr<FileOutput>> files;
    std::vector<std::string> made;  // by this call: removed again when another fails
    const auto fail = [&] {
        files.clear();
        for (const std::string& m : made) std::remove(m.c_str());
        return std::vector<std::unique_ptr<FileOutput>>();
    };
    const auto same_as_before = [&](std::FILE* file, const std::vector<std::FILE*>& before, std::size_t index) {
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (!same_file(before[i], file)) continue;
            // One file under two names would get both texts mixed.
            *error = paths[i] + " and " + paths[index] + " are the same file; each needs a file of its own";
            return true;
        }
        return false;
    };
    if (existing == Existing::Replace) {
        // Each can be created, and each is a file of its own, found without emptying any that
        // exists.
        std::vector<std::FILE*> opened;
        const auto close_opened = [&] {
            for (std::FILE* f : opened) std::fclose(f);
            opened.clear();
        };
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const std::string& path = paths[i];
            struct stat before {};
            const bool existed = ::stat(path.c_str(), &before) == 0;
            // Creates, never empties; and, as every open here, never waits for a FIFO's reader.
            errno = 0;
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_BINARY | O_NONBLOCK, 0666);
            std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "ab");
            if (fd >= 0 && file == nullptr) ::close(fd);
            if (file == nullptr) {
                *error = "cannot create " + path + ": " +
                         (errno == ENXIO ? std::string("it is a FIFO (named pipe) that no program reads")
                                         : std::string(std::strerror(errno)));
                close_opened();
                return fail();
            }
            if (!existed) made.push_back(path);
            if (same_as_before(file, opened, i)) {
                std::fclose(file);
                close_opened();
                return fail();
            }
            opened.push_back(file);
        }
        close_opened();
    }
    for (const std::string& path : paths) {
        std::unique_ptr<FileOutput> file = create(path, error, existing);
        if (!file) return fail();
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
