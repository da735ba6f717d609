#include "output.h"

#include <cerrno>
#include <cstring>

namespace kestrum::record {

std::unique_ptr<FileOutput> FileOutput::create(const std::string& path, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<FileOutput>(new FileOutput(file, path));
}

bool FileOutput::creatable(const std::vector<std::string>& paths, std::string* error) {
    std::vector<std::string> made;
    for (const std::string& path : paths) {
        std::FILE* existing = std::fopen(path.c_str(), "rb");
        if (existing != nullptr) std::fclose(existing);
        std::FILE* file = std::fopen(path.c_str(), "ab");  // creates, never empties
        if (file == nullptr) {
            *error = "cannot create " + path + ": " + std::strerror(errno);
            for (const std::string& m : made) std::remove(m.c_str());
            return false;
        }
        std::fclose(file);
        if (existing == nullptr) made.push_back(path);
    }
    return true;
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
    if (std::fflush(file_) != 0) return fail();
    return true;
}

bool FileOutput::close() {
    if (file_ == nullptr) return error_.empty();
    errno = 0;
    const bool closed = std::fclose(file_) == 0;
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
