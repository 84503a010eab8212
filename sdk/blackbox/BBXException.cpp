/*
 * Records uncaught exceptions into the report files. BBXExceptionInitialize removes the previous
 * exception file and installs BBXTerminateHandler ahead of the handler that was already set. When
 * the crash-on-exceptions default is on, it also swaps the application's exception reporter for
 * reportExceptionHook. C++ exceptions reach BBXExceptionRecord by rethrowing the active exception
 * to read its message, and Kit exceptions reach it with their own return addresses. Objective-C
 * and C++ types are written on the current thread as an "exception" section plus a BBXHandler
 * record; other types become entries in the custom-exception files.
 */
#include "sdk/blackbox/BBXException.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "sdk/blackbox/BBXApplicationHooks.h"
#include "sdk/blackbox/BBXFile.h"
#include "sdk/blackbox/BBXHandler.h"
#include "sdk/blackbox/BBXKitException.h"
#include "sdk/blackbox/BBXProcess.h"
#include "sdk/blackbox/BBXSDKLog.h"
#include "sdk/blackbox/BBXUserLogging.h"
#include "sdk/blackbox/BBXUtilities.h"

const char* const kBBXApplicationClassName = "NSApplication";
const char* const kBBXCrashOnExceptionsKey = "NSApplicationCrashOnExceptions";

namespace {

// __cxa_demangle returns a malloc'd buffer, hence the free deleter. On any nonzero status the
// input comes back unchanged, so "St13runtime_error" becomes "std::runtime_error" while a name
// that does not demangle stays as given; null gives an empty string.
std::string demangle(const char* mangled) {
    if (!mangled) return {};
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(mangled);
}

// Stands in for the application's reporter. It records the exception first, then passes it on to
// the reporter that BBXExceptionInitialize replaced, when the read-only context holds one.
void reportExceptionHook(void* application, const BBXKitException& exception) {
    BBXExceptionRecordKitException(exception);
    const BBXReadOnlyContext* readOnly = BBXContextGetReadOnly();
    auto replaced = readOnly
                        ? reinterpret_cast<BBXReportExceptionFunction>(readOnly->exceptionStore.replacedReportException)
                        : nullptr;
    if (replaced) replaced(application, exception);
}

bool crashOnExceptions() { return foundation::UserDefaults::standard()->boolForKey(kBBXCrashOnExceptionsKey); }

// Name and reason are hex-encoded because they are free text. Each frame is one object holding its
// return address, with offset and line written as zero.
void writeSection(BBXFile* file, int type, const std::string& name, const std::string& reason, const uintptr_t* frames,
                  size_t frameCount) {
    BBXFileOpenSection(file, "exception");
    BBXFileBeginObject(file);
    BBXFileWriteStringEntry(file, "type", BBXExceptionTypeName(type));
    BBXFileWriteHexEntry(file, "name", name.c_str());
    BBXFileWriteHexEntry(file, "reason", reason.c_str());
    BBXHandlerWriteTimeEntry(file);
    if (frameCount > 0) {
        BBXFileWriteKey(file, "frames");
        BBXFileBeginArray(file);
        for (size_t i = 0; i < frameCount; ++i) {
            // Symbols, libraries and lines are found at the next launch.
            BBXFileBeginObject(file);
            BBXFileWriteUnsignedEntry(file, "pc", frames[i]);
            BBXFileWriteUnsignedEntry(file, "offset", 0);
            BBXFileWriteUnsignedEntry(file, "line", 0);
            BBXFileEndObject(file);
        }
        BBXFileEndArray(file);
    }
    BBXFileEndObject(file);
    BBXFileCloseSection(file);
}

// Classifies the active exception by throwing it again.
void catchAndRecordActiveException(std::type_info* type) {
    static const char* const kFunction = "BBXCatchAndRecordActiveException";
    const char* mangled = type->name();
    BBXSDKLog("%s: Recording exception of type '%s'\n", kFunction, mangled);
    std::string name = demangle(mangled);
    std::string reason;
    try {
        // Rethrows the exception terminate was called for, so each catch clause sees its real
        // type. A C string or std::string becomes the reason as it is, a std::exception by
        // reference or pointer gives what(), and any other type leaves the reason empty.
        throw;
    } catch (const BBXKitException&) {
        // Kit exceptions leave here without a record; in this file they are recorded through
        // BBXExceptionRecordKitException.
        BBXSDKLog("%s: Skipping ObjC exception at this point\n", kFunction);
        return;
    } catch (const char* text) {
        reason = text ? text : "";
    } catch (const std::string& text) {
        reason = text;
    } catch (const std::exception& exception) {
        reason = exception.what();
    } catch (const std::exception* exception) {
        reason = exception ? exception->what() : "";
    } catch (...) {}
    BBXExceptionRecord(BBXExceptionTypeCpp, name, reason, nullptr, 0, true);
}

}  // namespace

const char* BBXExceptionTypeName(int type) {
    switch (type) {
    case BBXExceptionTypeObjectiveC: return "objective-c";
    case BBXExceptionTypeCpp: return "c++";
    case BBXExceptionTypeJavaScript: return "javascript";
    case BBXExceptionTypeCustom: return "custom";
    default: return "unknown";
    }
}

// The previous terminate handler is kept in the store so BBXTerminateHandler can restore and chain
// it. The reporter is replaced only when both the default is set and a shared application exists;
// counter, when given, is set to zero.
void BBXExceptionInitialize(BBXExceptionStore* store, uint32_t* counter) {
    if (!BBXUnlinkIfExists(store->path))
        BBXSDKLog("%s: Unable to reset the exception file %s\n", "BBXExceptionInitialize", store->path);
    store->previousTerminate = std::set_terminate(BBXTerminateHandler);
    if (crashOnExceptions() && BBXApplicationShared(kBBXApplicationClassName)) {
        store->replacedReportException =
            reinterpret_cast<void*>(BBXApplicationReplaceReporter(kBBXApplicationClassName, reportExceptionHook));
    }
    if (counter) *counter = 0;
}

void BBXTerminateHandler() {
    static const char* const kFunction = "BBXTerminateHandler";
    BBXSDKLog("%s: C++ terminate handler invoked\n", kFunction);
    const BBXReadOnlyContext* readOnly = BBXContextGetReadOnly();
    std::terminate_handler previous = readOnly ? readOnly->exceptionStore.previousTerminate : nullptr;
    bool callPrevious = false;
    // A saved handler equal to this one would call itself, so it is neither restored nor called.
    if (previous == BBXTerminateHandler) {
        BBXSDKLog("%s: Error: original handler was set recursively\n", kFunction);
    } else if (previous) {
        BBXSDKLog("%s: restoring pre-existing handler\n", kFunction);
        // set_terminate returns the handler it replaces. Getting previous back means previous is
        // already installed, so this handler is running a second time and aborts at once.
        if (std::set_terminate(previous) == previous) {
            BBXSDKLog("%s: handler has already been restored, aborting\n", kFunction);
            std::abort();
        }
        callPrevious = true;
    }
    // Null when terminate was reached with no exception in flight; then nothing is recorded.
    std::type_info* type = abi::__cxa_current_exception_type();
    if (!type) {
        BBXSDKLog("%s: no active exception\n", kFunction);
    } else {
        // The crashed thread is this one: its stack trace begins at the
        // caller of this handler (the C++ runtime's terminate, under the
        // throw), not at the recording's own frames.
        BBXProcessSetKitFramesEnd(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
        catchAndRecordActiveException(type);
        BBXProcessSetKitFramesEnd(0);
    }
    if (callPrevious) {
        BBXSDKLog("%s: invoking pre-existing handler\n", kFunction);
        // The earlier handler runs only after the record is written, and abort still ends the
        // process if it returns.
        previous();
    }
    BBXSDKLog("%s: aborting\n", kFunction);
    std::abort();
}

void BBXExceptionRecordKitException(const BBXKitException& exception) {
    BBXSDKLog("%s: Recording an NSException\n", "BBXExceptionRecordNSException");
    const auto& frames = exception.callStackReturnAddresses();
    BBXExceptionRecord(BBXExceptionTypeObjectiveC, exception.name(), exception.reason(), frames.data(), frames.size(),
                       true);
}

// Does nothing before the context is initialized. Objective-C and C++ count as crashes and go to
// the exception file; every other type is one entry among the custom exceptions.
void BBXExceptionRecord(int type, const std::string& name, const std::string& reason, const uintptr_t* frames,
                        size_t frameCount, bool notifyObserver) {
    static const char* const kFunction = "BBXExceptionRecord";
    if (!BBXContextIsInitialized()) return;
    bool processRecord = type == BBXExceptionTypeObjectiveC || type == BBXExceptionTypeCpp;
    BBXSDKLog("%s: Recording an exception structure (%d, %d)\n", kFunction, notifyObserver ? 1 : 0,
              processRecord ? 1 : 0);
    const BBXReadOnlyContext* readOnly = BBXContextGetReadOnly();
    if (processRecord) {
        // On this thread, the one marked crashed, in turn with the queue's
        // other records; everything that allocates is done before BBXHandler
        // stops the other threads.
        auto queue = BBXContextExceptionQueue();
        auto write = [&] {
            BBXFile file;
            // Opened appending and unbuffered, since the unbuffered writer allocates nothing.
            if (!BBXFileInitWithPathMode(&file, readOnly->exceptionStore.path, true, false)) {
                BBXSDKLog("%s: Unable to open exception file\n", kFunction);
                return;
            }
            writeSection(&file, type, name, reason, frames, frameCount);
            // The rest of the crash record follows the exception section in the same file.
            BBXHandler(&file, BBXThreadSelf(), nullptr);
            BBXFileClose(&file);
            if (notifyObserver) BBXHandlerNotifyObserver();
        };
        if (queue) queue->syncInPlace(write);
        else write();
    } else {
        // Not a crash: one entry of the custom-exception files, in turn with
        // the other user logging, and no process record.
        auto write = [&] {
            BBXUserLoggingWriteAndCheckABFiles(&readOnly->customExceptionStore, [&](BBXFile* file) {
                writeSection(file, type, name, reason, frames, frameCount);
            });
        };
        if (auto queue = BBXContextLoggingQueue()) queue->sync(write);
        else write();
    }
    BBXSDKLog("%s: Finished recording an exception structure\n", kFunction);
}

// Warns when the default is off while an application exists, and when a reporter other than
// reportExceptionHook is set although the default is on. It also warns when the terminate handler
// is not this file's, a check skipped under a debugger.
void BBXExceptionWarnAboutSetup() {
    bool application = BBXApplicationShared(kBBXApplicationClassName) != nullptr;
    bool crashOn = crashOnExceptions();
    if (application && !crashOn)
        foundation::systemLog("[Blackbox:Crash] Warning: NSApplicationCrashOnExceptions is not set. This will result "
                              "in poor top-level uncaught exception reporting.");
    if (BBXContextDebuggerAttachedFlag()) return;
    // The symbol and image that own the current handler are logged so it can be identified.
    std::terminate_handler current = std::get_terminate();
    if (current != BBXTerminateHandler) {
        BBXLookupSymbol(reinterpret_cast<const void*>(current), [](const char* symbol, const char* image) {
            foundation::systemLog(std::string("[Blackbox:Crash] Warning: std::get_terminate is '") +
                                  (symbol ? symbol : "(null)") + "' in '" + (image ? image : "(null)") + "'");
        });
    }
    if (application && crashOn && BBXApplicationReporter(kBBXApplicationClassName) != reportExceptionHook)
        foundation::systemLog("[Blackbox:Crash] Warning: top-level NSApplication-reported exceptions cannot be "
                              "intercepted");
}

void BBXExceptionRaiseTestObjC() {
    throw BBXKitException("BlackboxTestException", "This is an Objective-C exception using for testing.");
}

void BBXExceptionThrowTestCpp() { throw "Blackbox C++ Test Exception"; }
