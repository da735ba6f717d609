// Where a recording's text goes: a file or a stream, each write passed on at once.
#pragma once

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kestrum::record {

// Where a trace's text goes. Each write is passed on (flushed) before write() returns, so
// what was written is complete whenever the program ends.
class TraceOutput {
public:
    virtual ~TraceOutput() = default;
    // false once anything could not be written; error() then says why.
    virtual bool write(const std::string& text) = 0;
    virtual const std::string& error() const = 0;
};

// What creating a file does to one that exists already.
enum class Existing {
    Replace,  // empties it (as a shell's `>` does)
    Refuse,   // leaves it as it is, and fails
};

// A file, created when opened.
class FileOutput final : public TraceOutput {
public:
    // null with *error ("cannot create run.vcd: Permission denied"; with Existing::Refuse
    // "run.vcd exists already") when it cannot be created. The open never waits: a FIFO
    // that no program reads is refused at once.
    static std::unique_ptr<FileOutput> create(const std::string& path, std::string* error,
                                              Existing existing = Existing::Replace);
    // Every file of `paths`, or none: no file is emptied before all of them can be created,
    // and a file made here is removed again when another cannot be. Two paths that name one
    // file (`x` and `./x`, a link) are refused. Empty with *error as create() says it.
    static std::vector<std::unique_ptr<FileOutput>> create_all(const std::vector<std::string>& paths, Existing existing,
                                                               std::string* error);
    ~FileOutput() override;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    bool write(const std::string& text) override;
    const std::string& error() const override { return error_; }
    // Closes the file; false when the last of it could not be written.
    bool close();

private:
    FileOutput(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
    bool fail();

    std::FILE* file_;
    std::string path_;
    std::string error_;
};

// A stream (standard output).
class StreamOutput final : public TraceOutput {
public:
    StreamOutput(std::ostream& stream, std::string name) : stream_(stream), name_(std::move(name)) {}
    bool write(const std::string& text) override;
    const std::string& error() const override { return error_; }

private:
    std::ostream& stream_;
    std::string name_;
    std::string error_;
};

}  // namespace kestrum::record
