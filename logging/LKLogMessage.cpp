/*
 * Builds immutable log records: both constructors funnel into init, which fills a fresh Fields
 * block with the caller's values plus the current time, thread id, thread name and queue label,
 * then publishes it as a shared const pointer. copy shares that block, while copyWithMessage
 * clones it and changes only the text. File and function texts are either referred to or copied
 * into the block's own strings, and cloning re-points the copied views at the clone's strings.
 */
#include "LKLogMessage.h"

#include <cstring>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/ThreadIdentity.h"

namespace {

// Strips the directory and the last extension: "src/net/Socket.mm" gives "Socket", "a/b.c.d" gives
// "b.c", and a dotless "Makefile" is returned whole. The result views the given path, so it is
// valid only while that text lives.
std::string_view fileNameOf(std::string_view path) {
    size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = last.rfind('.');
    return dot == std::string_view::npos ? last : last.substr(0, dot);
}

// The kernel id never changes for a thread; asking once saves a system call per message.
const std::string& cachedThreadID() {
    // Initialized on each thread's first call; init copies it into the record, so the reference
    // need not outlive the call.
    thread_local const std::string id = foundation::currentThreadID();
    return id;
}

}  // namespace

LKLogMessage::Fields::Fields(const Fields& o)
    : message(o.message), level(o.level), flag(o.flag), context(o.context), line(o.line), tag(o.tag),
      options(o.options), timestamp(o.timestamp), threadID(o.threadID), threadName(o.threadName),
      queueLabel(o.queueLabel) {
    // Re-running the setters rather than copying the views keeps borrowed text borrowed and makes
    // owned text owned by this block.
    setFile(o.file, o.ownsFile);
    setFunction(o.function, o.ownsFunction);
}

void LKLogMessage::Fields::setFile(std::string_view text, bool copy) {
    ownsFile = copy;
    if (copy) {
        // The view is taken from the copy, so with copy set it never refers to the caller's
        // buffer; fileName is then derived from whatever file refers to.
        fileCopy.assign(text);
        file = fileCopy;
    } else {
        file = text;
    }
    fileName = fileNameOf(file);
}

void LKLogMessage::Fields::setFunction(std::string_view text, bool copy) {
    ownsFunction = copy;
    if (copy) {
        functionCopy.assign(text);
        function = functionCopy;
    } else {
        function = text;
    }
}

LKLogMessage::LKLogMessage(std::string message, uint64_t level, uint64_t flag, int64_t context, const char* file,
                           const char* function, uint64_t line, std::shared_ptr<void> tag, int64_t options,
                           std::optional<logging::Timestamp> timestamp) {
    // Null pointers become empty texts, and each copy bit works alone: options 1 copies the file
    // but only refers to the function.
    init(std::move(message), level, flag, context, file ? file : "", options & LKLogMessageCopyFile,
         function ? function : "", options & LKLogMessageCopyFunction, line, std::move(tag), options, timestamp);
}

LKLogMessage::LKLogMessage(std::string message, uint64_t level, uint64_t flag, int64_t context, const std::string& file,
                           const std::string& function, uint64_t line, std::shared_ptr<void> tag, int64_t options,
                           std::optional<logging::Timestamp> timestamp) {
    init(std::move(message), level, flag, context, file, true, function, true, line, std::move(tag), options,
         timestamp);
}

void LKLogMessage::init(std::string message, uint64_t level, uint64_t flag, int64_t context, std::string_view file,
                        bool copyFile, std::string_view function, bool copyFunction, uint64_t line,
                        std::shared_ptr<void> tag, int64_t options, std::optional<logging::Timestamp> timestamp) {
    auto f = std::make_shared<Fields>();
    f->message = std::move(message);
    f->level = level;
    f->flag = flag;
    f->context = context;
    f->setFile(file, copyFile);
    f->setFunction(function, copyFunction);
    f->line = line;
    f->tag = std::move(tag);
    f->options = options;
    // An absent timestamp means the moment of construction; a given one is kept as is.
    f->timestamp = timestamp ? *timestamp : std::chrono::system_clock::now();
    f->threadID = cachedThreadID();
    f->threadName = foundation::currentThreadName();
    // The label is held by shared pointer, so no string copy is made here; queueLabel() maps a
    // null label to an empty string.
    f->queueLabel = dispatch::currentQueueSharedLabel();
    f_ = std::move(f);
}

const std::string& LKLogMessage::queueLabel() const {
    static const std::string kNone;
    return f_->queueLabel ? *f_->queueLabel : kNone;
}

std::shared_ptr<LKLogMessage> LKLogMessage::copyWithMessage(std::string message) const {
    // The block is const and may be shared, so changing the text needs a clone.
    auto f = std::make_shared<Fields>(*f_);
    f->message = std::move(message);
    // copy() first shares the old block; replacing f_ then detaches only the new message, leaving
    // this one and its other copies untouched.
    auto out = copy();
    out->f_ = std::move(f);
    return out;
}

std::optional<std::string_view> LKFileNameViewFromPath(const char* path) {
    if (!path) return std::nullopt;
    // The result views the caller's string, which must outlive it.
    return fileNameOf(std::string_view(path, std::strlen(path)));
}

std::optional<std::string> LKFileNameFromPath(const char* path, bool copy) {
    (void)copy;  // a std::string always owns its bytes; the view form refers instead
    auto view = LKFileNameViewFromPath(path);
    if (!view) return std::nullopt;
    return std::string(*view);
}
